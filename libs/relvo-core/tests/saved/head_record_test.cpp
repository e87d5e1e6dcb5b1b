// Head records, checkpoints and the checks that turn saved bytes back into a
// trusted head, over the fixture group: a certified head loads whole from its
// record, packages and share, and each check refuses its fault; the readers'
// refusals use small hand-made records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "delivery/delivery_support.hpp"
#include "delivery_fixture.hpp"
#include "relvo_core/saved/checkpoint.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

namespace cs = pelu_types::types::certified_state;
namespace fixture = relvo_core::test::fixture;
using relvo_core::head::GroupRecord;
using relvo_core::head::PublicHead;
using relvo_core::head::SealProof;
using relvo_core::saved::CertifiedHead;
using relvo_core::saved::HeadRecord;
using relvo_core::saved::StagedHead;
using relvo_core::test::error_of;
using relvo_core::test::must;

// Reads the head's stored packages into typed ones. The tests that change one, repeat one or leave
// one out start from this list.
std::vector<cs::ForwardSharePackage> packages(std::size_t head) {
    return must(relvo_core::saved::packages_from_bytes(fixture::stored_packages(head)));
}

// The head's saved record: its certificate and group record.
crypto::Bytes certified_record(std::size_t head, std::optional<std::size_t> record_of = {}) {
    // The two indexes may differ: certified_record(1, 0) puts head 0's group record beside head
    // 1's certificate. Such a record still writes, and certified_at is what refuses the pair, as
    // StaleState.
    return must(HeadRecord(CertifiedHead{fixture::group().heads[head].certificate,
                                         fixture::group_record(record_of.value_or(head))})
                    .to_bytes());
}


// The keys come back in the order the devices are named, which need not be their byte order.
// Callers that need an ascending set sort the result themselves.
std::vector<relvo_core::member::KeyBytes> device_keys(std::initializer_list<std::size_t> devices) {
    std::vector<relvo_core::member::KeyBytes> out;
    for (auto d : devices) out.push_back(fixture::group().key(d));
    return out;
}

// A staged record with these signer bytes, laid out by hand.
crypto::Bytes staged_bytes(crypto::ByteView state, std::size_t signers) {
    relvo_core::wire::Writer w;
    // The layout is tag 3, the state behind its length, one byte for the number of signers, then
    // the keys. The state goes in as given, so a test can pass an encoding that HeadRecord itself
    // wouldn't write.
    w.u8(3).bytes(state).u8(static_cast<std::uint8_t>(signers));
    // The fixture's five devices are gone round again past the fifth, so eleven signers are
    // devices 0 to 4 twice and then device 0. The keys have a fixed width and carry no length of
    // their own.
    for (std::size_t i = 0; i < signers; ++i) w.fixed(fixture::group().key(i % 5));
    return std::move(w).take();
}

// Writes a record of each kind, reads it back and compares, then tries the writer's size limits
// from both sides.
TEST(HeadRecord, RoundTripsBothKinds) {
    const auto& g = fixture::group();
    const HeadRecord certified(CertifiedHead{g.heads[1].certificate, fixture::group_record(1)});
    const auto bytes = must(certified.to_bytes());
    // The first byte tells the kinds apart: 2 is a certified record and 3 a staged one.
    EXPECT_EQ(bytes[0], 2);
    const auto read = must(HeadRecord::from_bytes(bytes));
    EXPECT_EQ(read, certified);
    // A record holds one kind, and the accessor of the other kind gives null, so callers can test
    // the kind by asking for it.
    ASSERT_NE(read.certified(), nullptr);
    EXPECT_EQ(read.staged(), nullptr);

    // Ten is the most signers a record takes, and none is allowed too. The same key is repeated
    // throughout, which shows that the record keeps its signers as a plain list; repeats are
    // refused later, by check_authorization.
    for (std::size_t signers : {0u, 2u, 10u}) {
        const HeadRecord staged(StagedHead{g.heads[2].state(), std::vector(signers, g.key(1))});
        const auto staged_bytes = must(staged.to_bytes());
        EXPECT_EQ(staged_bytes[0], 3);
        EXPECT_EQ(must(HeadRecord::from_bytes(staged_bytes)), staged) << signers;
    }

    constexpr auto kTooLarge = R"(Malformed("a head record is too large"))";
    // One signer past the limit of ten is refused when writing, so a record that the reader would
    // turn away isn't produced. The writer reports it as a size, where the reader says "too many
    // signers".
    EXPECT_EQ(
        error_of(HeadRecord(StagedHead{g.heads[2].state(), std::vector(11, g.key(1))}).to_bytes()),
        kTooLarge);
    // The group record's limit is 131,072 bytes, and this one is a single byte over it.
    EXPECT_EQ(error_of(HeadRecord(CertifiedHead{g.heads[1].certificate, crypto::Bytes(131'073, 1)})
                           .to_bytes()),
              kTooLarge);
    // Exactly at the limit it is written. The filler isn't a group record at all, so writing
    // measures that field without reading it; its contents are checked when the head is loaded.
    EXPECT_TRUE(
        HeadRecord(CertifiedHead{g.heads[1].certificate, crypto::Bytes(131'072, 1)}).to_bytes());
}

// Each row spoils one thing in a record that otherwise reads, so the error names the check that
// stopped it.
TEST(HeadRecord, ReaderRefusals) {
    const auto& g = fixture::group();
    const auto state = must(relvo_core::history::write_cbor(g.heads[1].state()));
    // The same state with its map's length in the long form: valid CBOR,
    // but not the canonical encoding.
    auto long_form = state;
    // A CBOR map of up to 23 entries holds its length in its first byte, from 0xa0 to 0xb7. The
    // rewrite below is right just in that range, so the test stops here if the state's map is
    // larger.
    ASSERT_GE(long_form[0], 0xa0);
    ASSERT_LT(long_form[0], 0xb8);
    // The count has to be taken before the first byte is overwritten. A map of 5 entries starts
    // with a5 and becomes b8 05: the same map, one byte longer.
    const std::uint8_t entries = long_form[0] - 0xa0;
    long_form[0] = 0xb8;
    long_form.insert(long_form.begin() + 1, entries);

    const auto certified = certified_record(1);
    // Built with the writer because a HeadRecord made from a parsed certificate would write the
    // canonical bytes again and lose the fault.
    relvo_core::wire::Writer reordered;
    reordered.u8(2)
        .bytes(fixture::file("head-1/certificate-reordered.cbor"))
        .bytes(fixture::group_record(1));
    relvo_core::wire::Writer long_certificate;
    // Just the length is written, with no certificate after it. The error is "field too long" and
    // not "truncated", so the limit is applied before the body is looked for.
    long_certificate.u8(2).u32(65'537);
    relvo_core::wire::Writer long_record;
    // The certificate has to be sound here, or reading would stop at it and not reach the group
    // record's length. That length is one over the limit, again with no body behind it.
    long_record.u8(2)
        .bytes(must(relvo_core::history::write_cbor(g.heads[1].certificate)))
        .u32(131'073);
    // The hand-made lengths are four bytes, highest first: in the row for a long state, 0, 0,
    // 0x80, 0x01 is 32,769, one past the limit.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"empty", {}, R"(Malformed("truncated"))"},
        {"tag 1", crypto::Bytes{1, 0, 0, 0, 0}, R"(Malformed("unknown head record"))"},
        {"tag 4", crypto::Bytes{4, 0, 0, 0, 0}, R"(Malformed("unknown head record"))"},
        {"eleven signers", staged_bytes(state, 11), R"(Malformed("too many signers"))"},
        {"no signer count",
         [&] {
             // With no signers the count is the last byte, so dropping one byte removes the count
             // itself.
             auto b = staged_bytes(state, 0);
             b.pop_back();
             return b;
         }(),
         R"(Malformed("truncated"))"},
        {"a signer cut short",
         [&] {
             // The count still says 2, but the second key is one byte short.
             auto b = staged_bytes(state, 2);
             b.pop_back();
             return b;
         }(),
         R"(Malformed("truncated"))"},
        {"a state not in canonical form", staged_bytes(long_form, 1),
         R"(Malformed("a child's state"))"},
        {"a state over 32,768 bytes", crypto::Bytes{3, 0, 0, 0x80, 0x01},
         R"(Malformed("field too long"))"},
        {"a certificate not in canonical form", std::move(reordered).take(),
         R"(Malformed("a certificate"))"},
        {"a certificate over 65,536 bytes", std::move(long_certificate).take(),
         R"(Malformed("field too long"))"},
        {"a group record over 131,072 bytes", std::move(long_record).take(),
         R"(Malformed("field too long"))"},
        {"a group record cut short", crypto::Bytes(certified.begin(), certified.end() - 1),
         R"(Malformed("truncated"))"},
        {"a trailing byte after a certified record",
         [&] {
             // The group record carries its own length, so the added byte falls outside it and is
             // left over once both fields are read.
             auto b = certified;
             b.push_back(0);
             return b;
         }(),
         R"(Malformed("trailing bytes"))"},
        {"a trailing byte after a staged record",
         [&] {
             // Here the count of 1 fixes where the record ends, so a byte after that one key is
             // left over.
             auto b = staged_bytes(state, 1);
             b.push_back(0);
             return b;
         }(),
         R"(Malformed("trailing bytes"))"},
        {"no signers", staged_bytes(state, 0), "ok"},
    };
    // A result without an error compares as "ok", which lets the accepted record with no signers
    // share the table.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(HeadRecord::from_bytes(c.bytes)), c.error) << c.name;
}

TEST(CertifiedAt, LoadsAHeadFromItsSavedBytes) {
    const auto& g = fixture::group();
    // Device 2 is used throughout because it has a stored share at each of the fixture's heads.
    for (std::size_t h = 0; h < g.heads.size(); ++h) {
        const auto stored = g.stored(h, 2);
        // The last argument asks for the share to be loaded as well, and the id is the head the
        // caller expects the certificate to be for.
        auto loaded =
            relvo_core::saved::certified_at(certified_record(h), fixture::stored_packages(h),
                                            crypto::ByteView(stored), g.heads[h].id, true);
        // Stops at the first head that fails, since the lines below look inside the result.
        ASSERT_TRUE(loaded) << h << ": " << error_of(loaded);
        EXPECT_EQ(loaded->public_head.state_id(), g.heads[h].id);
        EXPECT_EQ(loaded->record, fixture::read_group_record(h));
        ASSERT_TRUE(loaded->head);
        // The public head comes from the certificate and the member's head needs the share as
        // well, so comparing them shows that both describe one head.
        EXPECT_EQ(loaded->head->public_(), loaded->public_head);
    }
    // Without the share, when it isn't asked for.
    const auto without = must(relvo_core::saved::certified_at(
        certified_record(1), fixture::stored_packages(1), std::nullopt, g.heads[1].id, false));
    // With the last argument false, the missing share is no error and the head is left empty. With
    // it true, the same call would fail with "a share is missing", as a row of the next test
    // shows.
    EXPECT_FALSE(without.head);
}

// Each row changes one input of a sound call for head 1, except the first, which is wrong in
// several ways to show which check comes first. The table is run twice: on its own, then through a
// KnownHead.
TEST(CertifiedAt, RefusesEachFault) {
    const auto& g = fixture::group();
    const auto id = g.heads[1].id;
    const auto stored = g.stored(1, 0);
    const auto other_stored = g.stored(0, 0);
    auto missing_one = fixture::stored_packages(1);
    missing_one.pop_back();
    auto not_a_package = fixture::stored_packages(1);
    // The number of packages stays right and just the first one is cut short, so the refusal comes
    // from reading it and not from comparing it with the head's list.
    not_a_package[0].pop_back();
    const auto staged = must(HeadRecord(StagedHead{g.heads[1].state(), {}}).to_bytes());
    // The share is held as a view, so the stored bytes it points at have to outlive the table.
    // That is why they are named variables above and not temporaries in the rows.
    struct Case {
        const char* name;
        crypto::Bytes record;
        std::vector<crypto::Bytes> packages;
        std::optional<crypto::ByteView> share;
        relvo_core::history::HeadId id;
        const char* error;
    };
    const std::vector<Case> cases = {
        // Refused for its kind before its state or id is looked at.
        {"a staged record",
         staged,
         {},
         std::nullopt,
         g.heads[0].id,
         R"(State("a certified head's record isn't certified"))"},
        {"a record that doesn't read", crypto::Bytes{4}, fixture::stored_packages(1), stored, id,
         R"(Malformed("unknown head record"))"},
        {"another head's id", certified_record(1), fixture::stored_packages(1), stored,
         g.heads[2].id, R"(State("a record's certificate isn't its head"))"},
        {"another head's group record", certified_record(1, 0), fixture::stored_packages(1), stored,
         id, "StaleState"},
        {"a package missing", certified_record(1), missing_one, stored, id,
         R"(State("the packages aren't exactly the head's"))"},
        {"a package that doesn't read", certified_record(1), not_a_package, stored, id,
         R"(Malformed("a package"))"},
        {"another head's packages", certified_record(1), fixture::stored_packages(2), stored, id,
         R"(State("the packages aren't exactly the head's"))"},
        {"no share", certified_record(1), fixture::stored_packages(1), std::nullopt, id,
         R"(State("a share is missing"))"},
        {"the share of another head", certified_record(1), fixture::stored_packages(1),
         other_stored, id, R"(State("a share isn't for its head"))"},
    };
    // The first pass has no KnownHead, so each row goes through the full load.
    for (const auto& c : cases)
        EXPECT_EQ(
            error_of(relvo_core::saved::certified_at(c.record, c.packages, c.share, c.id, true)),
            c.error)
            << c.name;

    // Through a KnownHead that holds the sound head just before, each fault
    // gives the same error: a changed record, package or id is loaded in
    // full, and the share is checked on every call. The sound bytes are
    // taken from it again afterwards.
    relvo_core::saved::KnownHead known;
    const auto sound = [&] {
        return relvo_core::saved::certified_at(known, certified_record(1),
                                               fixture::stored_packages(1), crypto::ByteView(stored),
                                               id, true);
    };
    ASSERT_TRUE(sound());
    for (const auto& c : cases) {
        // Loading the sound head before each row puts the same head back in place, so a row's
        // result doesn't depend on what the row before it left behind.
        ASSERT_TRUE(sound()) << c.name;
        EXPECT_EQ(error_of(relvo_core::saved::certified_at(known, c.record, c.packages, c.share,
                                                           c.id, true)),
                  c.error)
            << c.name;
    }
    // The count runs over all earlier calls, so it is read here and just its growth is compared.
    // The last row was refused for its share alone, and the load after it still adds one: that
    // refusal didn't drop the held head.
    const auto reused = known.reused();
    const auto again = sound();
    ASSERT_TRUE(again);
    EXPECT_EQ(known.reused(), reused + 1);
    EXPECT_EQ(again->public_head.state_id(), id);
    EXPECT_EQ(again->record, fixture::read_group_record(1));
    EXPECT_EQ(again->head->public_(), again->public_head);
}

// One KnownHead over every head in turn, each loaded twice: the first load
// of a head is a full one, the second is taken from it, and both give what
// a full load without it gives.
TEST(CertifiedAt, AKnownHeadGivesWhatAFullLoadGives) {
    const auto& g = fixture::group();
    relvo_core::saved::KnownHead known;
    for (std::size_t h = 0; h < g.heads.size(); ++h) {
        const auto stored = g.stored(h, 2);
        // The reference for both rounds, loaded without a KnownHead so that it can't share
        // anything with the one under test.
        const auto full = must(relvo_core::saved::certified_at(
            certified_record(h), fixture::stored_packages(h), crypto::ByteView(stored),
            g.heads[h].id, true));
        // The round number is also the expected growth of the count: round 0 adds nothing, because
        // the head held from the pass before is another one, and round 1 adds one.
        for (std::uint64_t round = 0; round < 2; ++round) {
            const auto before = known.reused();
            const auto loaded = must(relvo_core::saved::certified_at(
                known, certified_record(h), fixture::stored_packages(h), crypto::ByteView(stored),
                g.heads[h].id, true));
            EXPECT_EQ(known.reused(), before + round) << h;
            EXPECT_EQ(loaded.public_head, full.public_head) << h;
            EXPECT_EQ(loaded.record, full.record) << h;
            ASSERT_TRUE(loaded.head);
            EXPECT_EQ(loaded.head->public_(), full.head->public_()) << h;
            // The member key comes with the share, so this checks the private side of a reused
            // head as well as its public side.
            EXPECT_EQ(loaded.head->member_key(), full.head->member_key()) << h;
        }
    }
}

// Stored packages are read up to their cap of 81,920 bytes: a sound package
// one byte longer is refused as no package at all.
TEST(PackagesFromBytes, ReadsUpToTheCap) {
    const auto largest = relvo_core::test::sized_package(81'920);
    const auto over = relvo_core::test::sized_package(81'921);
    // The limits mean something just if the helper hits these sizes exactly, so both are confirmed
    // before the reads.
    ASSERT_EQ(largest.size(), 81'920u);
    ASSERT_EQ(over.size(), 81'921u);
    const auto read = relvo_core::saved::packages_from_bytes(std::vector<crypto::Bytes>{largest});
    ASSERT_TRUE(read) << error_of(read);
    // Writing the package again gives the same bytes, so nothing was dropped or rewritten in
    // reading the largest one.
    EXPECT_EQ(must(relvo_core::history::write_cbor(read->front())), largest);
    // One package over the limit fails the whole call, though the one before it reads.
    EXPECT_EQ(
        error_of(relvo_core::saved::packages_from_bytes(std::vector<crypto::Bytes>{largest, over})),
        R"(Malformed("a package"))");
}

// The order of packages is free, but each one of the head's has to be there once and no other may
// be.
TEST(CheckPackages, AnyOrderButExactlyTheHeads) {
    const auto& state = fixture::group().heads[2].state();
    auto all = packages(2);
    // With fewer packages, reversing or repeating them could leave the list too much alike to show
    // anything.
    ASSERT_GE(all.size(), 3u);
    EXPECT_TRUE(relvo_core::saved::check_packages(state, all));
    std::ranges::reverse(all);
    EXPECT_TRUE(relvo_core::saved::check_packages(state, all));

    constexpr auto kNotExactly = R"(State("the packages aren't exactly the head's"))";
    // The number of packages stays right and one stands in for another, so counting alone wouldn't
    // find this.
    auto twice = all;
    twice[1] = twice[0];
    EXPECT_EQ(error_of(relvo_core::saved::check_packages(state, twice)), kNotExactly);
    // Each of the head's packages is present here, with one of them twice, so looking for missing
    // ones alone wouldn't find this.
    auto extra = all;
    extra.push_back(all[0]);
    EXPECT_EQ(error_of(relvo_core::saved::check_packages(state, extra)), kNotExactly);
    // Done last, because the two lists above are copied from the full one.
    all.pop_back();
    EXPECT_EQ(error_of(relvo_core::saved::check_packages(state, all)), kNotExactly);
}

TEST(CheckKeyShare, OnlyThisDevicesShareOfTheChild) {
    const auto& g = fixture::group();
    const auto& child = g.heads[1].state();
    // Device 0 dealt the shares of head 1: its share there is the one its
    // checkpoint held.
    const auto share = fixture::file("head-1/share-0.bin");
    EXPECT_TRUE(relvo_core::saved::check_key_share(share, child, g.key(0)));
    // Device 3, added by the change, holds a share of the child too.
    EXPECT_TRUE(
        relvo_core::saved::check_key_share(fixture::file("head-1/share-3.bin"), child, g.key(3)));

    // Shared by the rows where both the share and the child read but don't belong together. Bytes
    // that can't be read at all have errors of their own.
    constexpr auto kNotThis =
        R"(State("a checkpoint's share isn't this device's share of the child"))";
    // Half of the share's bytes can't be loaded, so this fails before anything is compared with
    // the child.
    auto garbled = share;
    garbled.resize(garbled.size() / 2);
    auto bad_package = fixture::changed(child, [](auto& a) { a.public_key_package = {1, 2, 3}; });
    // The child still reads without its chain code, so the refusal is that the share doesn't match
    // and not that the child is malformed.
    auto no_chain_code = fixture::changed(child, [](auto& a) { a.chain_code.reset(); });
    struct Case {
        const char* name;
        crypto::Bytes share;
        cs::ChildPublicState child;
        relvo_core::member::KeyBytes own;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another member's share", fixture::file("head-1/share-1.bin"), child, g.key(0), kNotThis},
        {"the same device's share of the parent", fixture::file("head-0/share-0.bin"), child,
         g.key(0), kNotThis},
        {"bytes that don't load", garbled, child, g.key(0),
         R"(State("a checkpoint's share doesn't load"))"},
        {"a child whose key package doesn't read", share, bad_package, g.key(0),
         R"(State("a child's key package is malformed"))"},
        {"a child without a chain code", share, no_chain_code, g.key(0), kNotThis},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(relvo_core::saved::check_key_share(c.share, c.child, c.own)), c.error)
            << c.name;
}

// The head's state with `device`'s membership kind set to `kind`.
cs::ChildPublicState with_kind(const cs::ChildPublicState& state, std::size_t device,
                               cs::MembershipKind kind) {
    const auto key = fixture::group().key(device);
    // Works on a copy, so the caller's state stays as it was. If no participant has the key, the
    // copy comes back with no kind changed.
    return fixture::changed(state, [&](auto& a) {
        for (auto& p : a.participants) {
            if (p.auth_key() != key) continue;
            // The participant is built again with its other fields kept. The last value is given
            // just for a New member: turning device 2 New adds one, and turning device 3 Preserved
            // takes its one away.
            p = must(cs::ChildParticipant::create(
                p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), p.rank(), kind,
                kind == cs::MembershipKind::New ? std::optional(relvo_core::test::fill32(9))
                                                : std::nullopt));
        }
    });
}

TEST(CheckAuthorization, TheContributorsOfTheChange) {
    const auto& g = fixture::group();
    const auto parent = must(PublicHead::create(g.heads[0].certificate));
    const auto& child = g.heads[1].state();
    // The check wants the keys in ascending byte order, and the "descending" row shows that the
    // right keys in the wrong order are refused.
    auto sorted = [](std::vector<relvo_core::member::KeyBytes> k) {
        std::ranges::sort(k);
        return k;
    };
    const auto contributors = sorted(device_keys({0, 1}));
    EXPECT_TRUE(relvo_core::saved::check_authorization(child, contributors, parent));
    // Head 2 is checked against head 1 as its parent, and there the contributors are devices 2 and
    // 3. The set belongs to one change and isn't carried over from the change before.
    const auto later = must(PublicHead::certified(g.heads[1].certificate));
    EXPECT_TRUE(
        relvo_core::saved::check_authorization(g.heads[2].state(), sorted(device_keys({2, 3})), later));

    // Three contributors named by every entry, where the parent's threshold is 2.
    const auto three = sorted(device_keys({0, 1, 2}));
    // The child's entries are changed to agree with the set of three. The set then matches the
    // child, and what is left to refuse is the number: three where the parent asks for two.
    const auto dealt_by_three = fixture::changed(child, [&](auto& a) {
        fixture::change_entries(a, [&](fixture::EntryFields& f) { f.contributors = three; });
    });

    constexpr auto kMismatch = R"(State("a checkpoint's authorization set doesn't match"))";
    struct Case {
        const char* name;
        cs::ChildPublicState child;
        std::vector<relvo_core::member::KeyBytes> set;
        const char* error;
    };
    // The last four rows keep a set that fits the child and spoil the change itself, so they give
    // Chain(Change). Head 1 adds one member, device 3: making it Preserved leaves none added, and
    // making device 2 New gives two.
    const std::vector<Case> cases = {
        // As many keys as the threshold, but one of them twice.
        {"a key repeated", child, {contributors[0], contributors[0]}, kMismatch},
        {"descending", child, {contributors[1], contributors[0]}, kMismatch},
        {"not a member of the parent", child, sorted(device_keys({0, 3})), kMismatch},
        {"not the packages' contributors", child, sorted(device_keys({0, 2})), kMismatch},
        {"more than the parent's threshold", dealt_by_three, three, "Chain(Change)"},
        {"a contributor new to the child", with_kind(child, 1, cs::MembershipKind::New),
         contributors, "Chain(Change)"},
        {"no member added", with_kind(child, 3, cs::MembershipKind::Preserved), contributors,
         "Chain(Change)"},
        {"two members added", with_kind(child, 2, cs::MembershipKind::New), contributors,
         "Chain(Change)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(relvo_core::saved::check_authorization(c.child, c.set, parent)), c.error)
            << c.name;
}

TEST(CheckBarrier, TheSuccessorsProofSignedByTheContributors) {
    const auto& g = fixture::group();
    const auto& child = g.heads[1].state();
    const auto barrier = fixture::read_group_record(1).proof();
    // The parent's entries are what a staying recipient's seal is compared with, so they come from
    // head 0's own record.
    const auto parent_entries = fixture::read_group_record(0).statement().entries();
    EXPECT_TRUE(relvo_core::saved::check_barrier(barrier, child, parent_entries, packages(1)));

    // Enough members of the child, but not the ones who dealt its shares.
    SealProof others{barrier.statement, {}};
    // Both signatures are sound and made over the right message. Only the signers are wrong:
    // devices 0 and 2, where 0 and 1 dealt the change.
    for (auto d : {0u, 2u})
        others.signatures[g.key(d)] = must(g.secret(d).sign(barrier.statement.signing_message()));
    auto swapped = parent_entries;
    // One flipped bit in the parent's entry is enough: the digest no longer equals the one in the
    // child's entry for the same recipient.
    swapped[0].sealed_digest[0] ^= 1;
    struct Case {
        const char* name;
        SealProof barrier;
        std::vector<relvo_core::head::SealEntry> parent;
        std::vector<cs::ForwardSharePackage> packages;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another head's proof", fixture::read_group_record(2).proof(), parent_entries, packages(1),
         "StaleState"},
        {"a stayer's copy swapped", barrier, swapped, packages(1),
         R"(State("a staying recipient's seal changed"))"},
        {"another head's packages", barrier, parent_entries, packages(2),
         R"(State("the packages aren't exactly the head's"))"},
        {"signed by others than the contributors", others, parent_entries, packages(1),
         R"(State("the barrier isn't signed by the change's contributors"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            error_of(relvo_core::saved::check_barrier(c.barrier, child, c.parent, c.packages)),
            c.error)
            << c.name;
}

TEST(GroupRecord, TheFixtureCopiesCarryOverFromHeadToHead) {
    const auto& g = fixture::group();
    for (std::size_t h = 0; h < g.heads.size(); ++h) {
        const auto record = fixture::read_group_record(h);
        // Reading a group record and writing it again gives the stored bytes back, at each head.
        EXPECT_EQ(record.to_bytes(), fixture::group_record(h));
        // Devices 0 and 1 give true and devices 2 to 4 give false. That covers a key the head
        // doesn't hold, such as device 3's at head 0.
        for (std::size_t d = 0; d < 5; ++d) EXPECT_EQ(record.kind(g.key(d)), d < 2) << h << d;
        // The founding head has no parent to be compared with.
        if (h > 0) {
            const auto parent = fixture::read_group_record(h - 1);
            EXPECT_TRUE(GroupRecord::check_successor(parent.statement().entries(),
                                                     record.statement(), g.heads[h].state()));
            // Device 0 stays through every change, so its sealed copy is handed on as it is. The
            // contents are compared, and not what holds them.
            EXPECT_EQ(*record.for_recipient(g.key(0))->sealed,
                      *parent.for_recipient(g.key(0))->sealed);
        }
    }
    // A group record is read against the state of its head. Head 2's record is sound, but it isn't
    // for head 1.
    EXPECT_EQ(error_of(GroupRecord::from_bytes_at(fixture::group_record(2), g.heads[1].state())),
              "StaleState");
}

TEST(Checkpoint, StagesItsChildAndCopiesWhole) {
    const auto& g = fixture::group();
    std::vector<relvo_core::member::KeyBytes> contributors = device_keys({0, 1});
    // Sorted so that the lists can be compared directly with the ones the checkpoint gives back
    // further down.
    std::ranges::sort(contributors);
    const relvo_core::saved::Checkpoint checkpoint(
        crypto::SecretBytes(fixture::file("head-1/share-0.bin")), g.heads[1].state(), packages(1),
        contributors);
    // The checkpoint was given a state and no certificate, so the id follows from the state alone
    // and is already the one the certified head has.
    EXPECT_EQ(must(checkpoint.child_id()), g.heads[1].id);
    const auto staged = checkpoint.staged();
    ASSERT_NE(staged.staged(), nullptr);
    EXPECT_EQ(staged.staged()->state, g.heads[1].state());
    EXPECT_EQ(staged.staged()->signers, contributors);
    EXPECT_EQ(must(HeadRecord::from_bytes(must(staged.to_bytes()))), staged);

    // Copying is an explicit call. The share is compared through its own equals, and the other
    // parts with the usual operator.
    const auto copy = checkpoint.clone();
    EXPECT_TRUE(copy.share().equals(checkpoint.share().view()));
    EXPECT_EQ(copy.child(), checkpoint.child());
    EXPECT_EQ(copy.packages(), checkpoint.packages());
    EXPECT_EQ(copy.authorization(), checkpoint.authorization());
    EXPECT_TRUE(relvo_core::saved::check_key_share(copy.share().view(), copy.child(), g.key(0)));

    // What device 0's preparation of head 1 handed out, taken whole.
    namespace rg = pelu_sessions::sessions::reconfigure_group;
    using pelu_types::types::stored_keyshare::PendingKeyShare;
    auto pending = must(PendingKeyShare::from_key_share(
        must(pelu_types::types::keyshare::KeyShare::from_bytes(checkpoint.share().view()))));
    // The pending share is moved in and is spent after this, so the share is read from the
    // prepared artifacts from here on.
    const auto prepared = must(rg::PreparedReconfigureGroupArtifacts::from_verified_parts(
        std::move(pending), g.heads[1].state(), packages(1)));
    // The ceremony's durability checkpoint of that preparation, as the
    // ceremony session takes it.
    const rg::ReconfigureGroupDurabilityCheckpoint durable{
        pelu_types::types::stored_keyshare::StoredKeySharePayload(
            crypto::SecretBytes(prepared.local_pending_share()->bytes())),
        prepared.child_public_state(), prepared.forward_share_packages(),
        prepared.attester_auth_keys()};
    const auto taken = relvo_core::saved::Checkpoint::from_pelu(durable);
    EXPECT_TRUE(taken.share().equals(prepared.local_pending_share()->bytes()));
    EXPECT_EQ(taken.child(), g.heads[1].state());
    EXPECT_EQ(taken.packages(), prepared.forward_share_packages());
    // No contributors were passed in when the artifacts were made, yet the keys come out as the
    // same sorted list that was given by hand above.
    EXPECT_EQ(taken.authorization(), contributors);
    EXPECT_TRUE(relvo_core::saved::check_key_share(taken.share().view(), taken.child(), g.key(0)));
    // Both ways of making the checkpoint, from its parts and from the ceremony, give the same
    // staged record byte for byte.
    EXPECT_EQ(must(taken.staged().to_bytes()), must(staged.to_bytes()));
}

}  // namespace
