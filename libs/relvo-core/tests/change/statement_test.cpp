// The change statement, the change's first messages and its attestations,
// over the fixture group's head 2 and a device joined to it.
#include "relvo_core/change/statement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "join_fixture.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::join_fixture;
using relvo_core::names::DeviceKind;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;
namespace change = relvo_core::change;
namespace head_ns = relvo_core::head;

// The static local is built once, on the first call, and each later call returns a reference to
// the same head. Tests can therefore keep the reference and compare ids against it without
// certifying the head again.
const head_ns::PublicHead& statement_head() {
    static const auto h =
        must(head_ns::PublicHead::certified(fx::group().heads[kHead].certificate));
    return h;
}

// Gives a statement with distinct filler in each id (1, 2, 3), so that two fields read in the
// wrong order would break the round trip. The kind decides two more fields: an agent host needs
// both a capsule digest and a sealer, while an approver must leave both zero, or from_payload
// refuses the statement.
change::ChangeStatement sample(DeviceKind kind = DeviceKind::Approver) {
    change::ChangeStatement s;
    s.head.fill(1);
    s.change_id.fill(2);
    s.setup_digest.fill(3);
    s.added = fx::group().key(4);
    s.retired = {fx::group().key(1), fx::group().key(2)};
    // The reader demands retired keys in ascending byte order, and key bytes don't follow device
    // numbers, so listing devices 1 and 2 in that order isn't enough.
    std::ranges::sort(s.retired);
    s.name = "Kitchen iPad";
    if (kind == DeviceKind::AgentHost) {
        s.kind = change::DeviceKind::AgentHost;
        s.capsule_digest = change::capsule_digest(capsule_key());
        s.sealer = fx::group().key(0);
    }
    return s;
}

TEST(ChangeStatement, RoundTripsAndVerifiesInPython) {
    for (auto kind : {DeviceKind::Approver, DeviceKind::AgentHost}) {
        const auto s = sample(kind);
        const auto payload = s.payload();
        // 195 bytes of fixed fields, one count byte, two retired keys of 33 bytes, a 4-byte name
        // length and the 12 bytes of "Kitchen iPad" make 278. The size is the same for both kinds,
        // because an approver's zero digest and sealer are still written.
        EXPECT_EQ(payload.size(), 195u + 1 + 66 + 4 + 12);
        EXPECT_EQ(must(change::ChangeStatement::from_payload(payload)), s);
    }
    // Takes the two variable parts to their limits: no retired devices at all, and a name of 64
    // bytes, the longest accepted. Refusals shows that 65 bytes are too long.
    auto empty = sample();
    empty.retired.clear();
    empty.name = std::string(64, 'n');
    EXPECT_EQ(must(change::ChangeStatement::from_payload(empty.payload())), empty);

    const auto s = sample(DeviceKind::AgentHost);
    // Device 3 signs, so its key verifies the signature and device 2's key must not. The label is
    // no part of payload(), so Python is given it separately and has to combine the two as sign()
    // does for its check to come out true.
    const auto signature = must(s.sign(fx::group().secret(3)));
    EXPECT_EQ(error_of(s.verify(fx::group().key(3), signature)), "ok");
    EXPECT_FALSE(s.verify(fx::group().key(2), signature));
    const auto checked =
        relvo_core::test::crosscheck("typed", {{"items",
                                                {{{"label", "relvo.v1.change"},
                                                  {"key", crypto::to_hex(fx::group().key(3))},
                                                  {"payload", crypto::to_hex(s.payload())},
                                                  {"signature", crypto::to_hex(signature)}}}}});
    EXPECT_EQ(checked.at("verified"), nlohmann::json::array({true}));
}

// Each case starts from a valid statement and spoils one thing. Some are spoiled as fields and
// then written, which works because payload() writes them without refusing; others are spoiled in
// the bytes. The exact error matters, since it shows which check stopped the read.
TEST(ChangeStatement, Refusals) {
    const auto base = sample();
    auto twice = base;
    // Order is strict: a repeated key isn't greater than the one before it, so a duplicate falls
    // to the same check as a descending list.
    twice.retired = {fx::group().key(1), fx::group().key(1)};
    auto descending = base;
    std::ranges::reverse(descending.retired);
    // Keeps the 195 fixed bytes and adds a count of 10 with no keys behind it. The count has to be
    // checked before the keys are read, or the error would be "truncated".
    auto too_many = base.payload();
    too_many.resize(195);
    too_many.push_back(10);
    auto long_name = base;
    long_name.name = std::string(65, 'n');
    // The kind sits at offset 129, inside the fixed fields. Overwriting it leaves the lengths
    // intact, so the kind check is what refuses the payload. Both 0 and 3 are tried.
    auto kind3 = base.payload();
    kind3[129] = 3;
    auto kind0 = base.payload();
    kind0[129] = 0;
    // The next four statements break the pairing of kind and capsule fields from both sides: an
    // agent host lacking one of the two, and an approver carrying one of them. A single error
    // covers all four.
    auto zero_digest = sample(DeviceKind::AgentHost);
    zero_digest.capsule_digest = {};
    auto zero_sealer = sample(DeviceKind::AgentHost);
    zero_sealer.sealer = {};
    auto approver_sealer = base;
    approver_sealer.sealer = fx::group().key(0);
    auto approver_digest = base;
    approver_digest.capsule_digest.fill(9);
    auto cut_name = base.payload();
    cut_name.pop_back();
    const auto payload = base.payload();
    // Takes its argument by value, so the extra byte goes on a copy.
    const auto trailing = [](crypto::Bytes b) {
        b.push_back(0);
        return b;
    };

    // The first two cases sit on either side of the end of the fixed fields: 194 bytes stop one
    // short of it, while 195 hold them whole but have no count byte.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"fixed fields cut", crypto::Bytes(payload.begin(), payload.begin() + 194),
         R"(Malformed("truncated"))"},
        {"no count", crypto::Bytes(payload.begin(), payload.begin() + 195),
         R"(Malformed("truncated"))"},
        {"kind 3", kind3, R"(Malformed("an unknown device kind"))"},
        {"kind 0", kind0, R"(Malformed("an unknown device kind"))"},
        {"count 10, no keys", too_many, R"(Malformed("a change retires too many devices"))"},
        {"retired [K, K]", twice.payload(),
         R"(Malformed("a change's retired devices out of order"))"},
        {"retired descending", descending.payload(),
         R"(Malformed("a change's retired devices out of order"))"},
        {"name of 65 bytes", long_name.payload(), R"(Malformed("field too long"))"},
        {"name cut", cut_name, R"(Malformed("truncated"))"},
        {"a byte after the name", trailing(base.payload()), R"(Malformed("trailing bytes"))"},
        {"agent host, zero capsule digest", zero_digest.payload(),
         R"(Malformed("a change's capsule and sealer"))"},
        {"agent host, zero sealer", zero_sealer.payload(),
         R"(Malformed("a change's capsule and sealer"))"},
        {"approver with a sealer", approver_sealer.payload(),
         R"(Malformed("a change's capsule and sealer"))"},
        {"approver with a capsule digest", approver_digest.payload(),
         R"(Malformed("a change's capsule and sealer"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(change::ChangeStatement::from_payload(c.bytes)), c.error);
    }
}

// A member that admitted an approver starts the change: the start goes to
// every other member, the setup to the other contributor, and what they
// open is the change the new device confirmed.
TEST(ChangeStart, AnnouncesAndSendsTheSetup) {
    Join j(DeviceKind::Approver);
    const auto admitted = j.admit();
    const auto& g = fx::group();
    // A fixed seed makes whatever start() draws from the generator the same on each run.
    crypto::DeterministicRandom rng(20);
    const auto out = must(change::start(admitted, statement_head(), std::nullopt, g.secret(0), rng));
    // Stops the test here if the count is wrong, because the lines below index both messages.
    ASSERT_EQ(out.size(), 2u);
    const auto members = head_members();

    EXPECT_EQ(out[0].kind, relvo_core::protocol::MessageKind::ChangeStart);
    EXPECT_EQ(out[0].context[0], 10);
    EXPECT_FALSE(out[0].release);
    // One frame serves devices 1 to 4; device 0 is the sender. The opened body is empty, so what
    // the start announces is in the frame itself: the head it builds on and, as its tail, the
    // admission's nonce.
    for (std::size_t d : {1, 2, 3, 4}) {
        const auto start = must(relvo_core::protocol::Checked::read_from(out[0].frame, members));
        EXPECT_EQ(start.head(), statement_head().state_id());
        EXPECT_EQ(start.tail(), admitted.nonce);
        EXPECT_EQ(must(start.open(g.secret(d))).size(), 0u);
    }

    EXPECT_EQ(out[1].kind, relvo_core::protocol::MessageKind::Change);
    EXPECT_EQ(out[1].tag, 0);
    EXPECT_EQ(out[1].recipient, relvo_core::member::KeyBytes{});
    // Any member can check the frame and read its tail, but the body opens for device 1 and not
    // for device 2. Reading a frame and being one of its readers are separate things.
    const auto setup = must(relvo_core::protocol::Checked::read_from(out[1].frame, members));
    EXPECT_EQ(setup.tail(), admitted.nonce);
    EXPECT_EQ(error_of(setup.open(g.secret(2))), R"(State("a message didn't open"))");
    const auto body = must(setup.open(g.secret(1)));
    // The body doesn't parse without the head's group epoch, which the reader has to supply from
    // its own head.
    const auto read = must(change::read_setup_body(body.view(), head().group_epoch()));
    EXPECT_EQ(read.setup, admitted.setup);
    EXPECT_FALSE(read.recipient);
    // The admission's nonce becomes the change id. It is also the tail of both messages, and that
    // ties the frames to the statement inside the setup.
    EXPECT_EQ(read.statement.change_id, admitted.nonce);
    EXPECT_EQ(read.statement.head, statement_head().state_id());
    EXPECT_EQ(read.statement.setup_digest, admitted.admission.setup_digest);
    EXPECT_EQ(read.statement.added, admitted.newcomer.device_key);
    EXPECT_EQ(read.statement.kind, change::DeviceKind::Approver);
    EXPECT_TRUE(read.statement.retired.empty());
    EXPECT_EQ(read.statement.name, "Kitchen iPad");

    // Devices the roster doesn't keep retire; an approver takes no sealer.
    auto kept = members;
    // Retired devices are worked out as the head's members that are missing from the roster passed
    // in. Dropping the member at index 1 therefore retires exactly that one.
    kept.erase(kept.begin() + 1);
    EXPECT_EQ(must(change::statement_of(admitted, statement_head(), kept, std::nullopt)).retired,
              std::vector{members[1]});
    constexpr const char* kElsewhere =
        R"(State("Approve on one of your approving devices to add an agent host."))";
    EXPECT_EQ(error_of(change::statement_of(admitted, statement_head(), members, g.key(1))),
              kElsewhere);
}

TEST(ChangeStart, AnAgentHostCarriesItsStatement) {
    Join j(DeviceKind::AgentHost);
    auto admitted = j.admit();
    const auto& g = fx::group();
    crypto::DeterministicRandom rng(21);
    const auto members = head_members();
    constexpr const char* kElsewhere =
        R"(State("Approve on one of your approving devices to add an agent host."))";
    // An agent host with no sealer named is refused with the same text that an approver with a
    // sealer gets in the test before.
    EXPECT_EQ(error_of(change::start(admitted, statement_head(), std::nullopt, g.secret(0), rng)),
              kElsewhere);

    // Names device 1 as sealer. It is also the other contributor, so the setup it opens below
    // tells it that the sealing is its own task.
    const auto out = must(change::start(admitted, statement_head(), g.key(1), g.secret(0), rng));
    const auto setup = must(relvo_core::protocol::Checked::read_from(out[1].frame, members));
    const auto read =
        must(change::read_setup_body(must(setup.open(g.secret(1))).view(), head().group_epoch()));
    // The recipient travels in the setup body for an agent host; for the approver in the test
    // before, the same field reads back empty.
    EXPECT_EQ(read.recipient, admitted.recipient);
    EXPECT_EQ(read.statement.capsule_digest, change::capsule_digest(capsule_key()));
    EXPECT_EQ(read.statement.sealer, g.key(1));

    // Without the capsule key the plan names no capsule to seal to.
    admitted.capsule_key.reset();
    EXPECT_EQ(error_of(change::statement_of(admitted, statement_head(), members, g.key(1))),
              kElsewhere);
}

TEST(ChangeSetupBody, Refusals) {
    const auto s = sample();
    Join j(DeviceKind::Approver);
    const auto admitted = j.admit();
    const auto epoch = head().group_epoch();
    // Without a recipient the body ends in a flag byte and nothing follows it. That is why the
    // cases below can spoil the flag through back() and remove it by dropping the last byte.
    const auto body = must(change::setup_body(admitted.setup, epoch, s, std::nullopt));
    auto flag2 = body;
    flag2.back() = 2;
    auto tag1 = body;
    tag1[0] = 1;
    auto trailing = body;
    trailing.push_back(0);
    // The body has to begin with tag 0. A lone 00 has the right tag but no setup after it, and it
    // gets the wrong-tag error rather than "truncated".
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"tag 1", tag1, R"(State("a change that doesn't start with its setup"))"},
        {"one byte", hex("00"), R"(State("a change that doesn't start with its setup"))"},
        {"flag 2", flag2, R"(Malformed("a flag"))"},
        {"a byte after", trailing, R"(Malformed("trailing bytes"))"},
        {"no flag", crypto::Bytes(body.begin(), body.end() - 1), R"(Malformed("truncated"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(change::read_setup_body(c.bytes, epoch)), c.error);
    }
    // The untouched body still reads, so each refusal above came from the byte that was changed.
    EXPECT_EQ(must(change::read_setup_body(body, epoch)).statement, s);
}

TEST(Attestation, ReadsItsThreeFields) {
    const crypto::Bytes hash(32, 7);
    // Writes an attestation whose stated length n and actual signature size can differ. fixed()
    // adds no length of its own, so the u32 is the one length the reader sees.
    const auto with_length = [&](std::uint32_t n, std::size_t actual) {
        relvo_core::wire::Writer w;
        w.fixed(hash).u32(n);
        w.fixed(crypto::Bytes(actual, 1));
        return std::move(w).take();
    };
    // A zero length is a valid read that gives an empty signature: 32 bytes of hash and 4 of
    // length make 36.
    const auto empty = must(change::read_attestation(with_length(0, 0)));
    EXPECT_TRUE(empty.signature.empty());
    EXPECT_EQ(with_length(0, 0).size(), 36u);
    // A length of 81 is refused as too long although all 81 bytes are there. A length of 70 passes
    // that limit and then finds 69 bytes; a length of 2 with 3 bytes leaves one unread.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"length 81", with_length(81, 81), R"(Malformed("field too long"))"},
        {"length past the end", with_length(70, 69), R"(Malformed("truncated"))"},
        {"a byte after", with_length(2, 3), R"(Malformed("trailing bytes"))"},
        {"no length", hash, R"(Malformed("truncated"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(change::read_attestation(c.bytes)), c.error);
    }
}

// The attesters of head 2 (devices 2 and 3) make its certificate again; an
// attestation of head 1 makes none.
TEST(Attestation, AssemblesTheCertificate) {
    const auto& g = fx::group();
    const auto& child = g.heads[2].state();
    // Keyed by the attester's key, because an attestation holds a hash and a signature but not who
    // signed; assemble() takes the signer from the key.
    std::map<relvo_core::member::KeyBytes, crypto::Bytes> attestations;
    for (auto d : g.heads[2].contributors)
        attestations[g.key(d)] = must(change::attest(child, g.secret(d)));
    const auto certificate = must(change::assemble(child, attestations));
    EXPECT_EQ(certificate.child_state_id().bytes(), g.heads[2].id);
    EXPECT_EQ(certificate.attestations().size(), 2u);

    // The hash and message depend on the child state alone, so one pair can check attestations
    // from several devices.
    const auto [hash, message] = must(change::attestation_message(child));
    const auto first = attestations.begin();
    const auto checked =
        must(change::check_attestation(hash, message, first->first, first->second));
    EXPECT_EQ(checked.attester_id, first->first);
    // The same bytes checked under device 4's key fail: the signature is bound to the attester it
    // is claimed for.
    EXPECT_FALSE(change::check_attestation(hash, message, g.key(4), first->second));

    auto other = attestations;
    // An attestation carries the hash of the state it was made for. One made over head 1 is
    // therefore reported as belonging to another head, not as a bad signature.
    other.rbegin()->second = must(change::attest(g.heads[1].state(), g.secret(3)));
    EXPECT_EQ(error_of(change::assemble(child, other)),
              R"(State("an attestation of another head"))");
    // Signed by another device than the one it is filed under.
    auto swapped = attestations;
    // Both attestations remain genuine and of the right head, so only the mismatch between key and
    // signature can make assemble() refuse.
    std::swap(swapped.begin()->second, swapped.rbegin()->second);
    EXPECT_FALSE(change::assemble(child, swapped));
}

}  // namespace
