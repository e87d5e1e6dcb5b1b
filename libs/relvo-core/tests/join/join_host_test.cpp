// The member's side of a join, and whole joins in one process between device
// 0 of the fixture group and a fresh device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "crypto/testing.hpp"
#include "join_fixture.hpp"
#include "pelu_admission/contributor.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::join_fixture;
using relvo_core::Error;
using relvo_core::Result;
using relvo_core::names::DeviceKind;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;
namespace join = relvo_core::join;
namespace saved = relvo_core::saved;
namespace signed_ = relvo_core::signed_;
using relvo_core::test::kOutOfOrder;

// The text of a propose() call made before the new device's name is in, or on a Host that an
// earlier refusal has spent.
constexpr const char* kNothingToPropose = R"(Pairing("nothing to propose yet"))";

// Copies the parts in order into one buffer that owns its bytes, so the views need to live only as
// long as the call. No lengths or separators are added; a part that needs a length goes through
// lp() first.
crypto::Bytes cat(std::initializer_list<crypto::ByteView> parts) {
    crypto::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the field as the wire format does, behind a four-byte big-endian length: 33 bytes come
// out as 00000021 and then the bytes, 37 in all.
crypto::Bytes lp(crypto::ByteView b) {
    relvo_core::wire::Writer w;
    w.bytes(b);
    return std::move(w).take();
}

// Every contributor of the change accepts the setup the new device saved,
// with the hello's nonce as the ceremony.
void expect_contributors_accept(const join::ReconfigureSetup& setup, const join::Nonce& nonce) {
    // The view describes the parent head, the state before the new device is in it, so the epoch
    // and threshold here are the old ones.
    pelu_admission::contributor::ContributorView view;
    view.roster = head_members();
    view.state_id = fx::group().heads[kHead].id;
    view.group_key = must(relvo_core::head::group_key(head()));
    view.epoch = head().group_epoch();
    view.threshold = head().threshold();
    // Each signer checks the setup for itself. EXPECT keeps the loop going after a refusal, so one
    // run names every signer that refuses; the error is read only when there is one.
    for (const auto& c : signers()) {
        const auto accepted = pelu_admission::contributor::accept_setup(view, c, c, setup, nonce);
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().to_string());
    }
}

// Follows one join from hello to saved setup, checking both sides' state numbers on the way. The
// Host counts 0 to 3 over the three answers and 4 from its proposal on; the Joiner is at 2 once
// the emoji show, 5 once its binding is sent and 8 once the setup is saved.
TEST(Join, AnApproverJoins) {
    Join j(DeviceKind::Approver);
    ASSERT_EQ(j.host.hello().size(), 100u);
    EXPECT_EQ(j.host.at(), 0u);

    // The answers have a fixed order: the channel key in the clear, then the sealed device key
    // frame, then the sealed name. The Host needs the first to open the other two.
    const auto answers = frames(must(j.device.receive(j.host.hello())));
    ASSERT_EQ(answers.size(), 3u);
    // Two type bytes and a 33-byte compressed P-256 key. This frame can't be sealed, because the
    // Host has no channel until it has read the key.
    EXPECT_EQ(answers[0].size(), 35u);
    EXPECT_EQ(crypto::Bytes(answers[0].begin(), answers[0].begin() + 2), hex("0101"));
    // Each accepted frame moves the Host on by exactly one, so it stands at 3, ready to propose,
    // when the loop ends.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(error_of(j.host.receive(answers[i])), "ok");
        EXPECT_EQ(j.host.at(), i + 1);
    }

    j.proposal = must(j.host.propose(head(), head_members(), signers()));
    EXPECT_EQ(j.host.at(), 4u);
    EXPECT_EQ(j.host.proposed()->newcomer.name, "Kitchen iPad");
    // No emoji on the member's side before the new device revealed its
    // nonce, and nothing to confirm.
    EXPECT_EQ(j.host.emoji(), nullptr);
    // Without emoji there is nothing the person could have compared, so this call leaves no mark.
    // It isn't remembered either: confirm() has to be called again further down, after the reveal.
    j.host.confirm();
    EXPECT_FALSE(j.host.proposed()->confirmed);
    const auto reveal = frames(must(j.device.receive(j.proposal.frame)));
    ASSERT_EQ(reveal.size(), 1u);
    // The new device shows its emoji as soon as it has the admission, since it already knows both
    // nonces. The member has to wait for the reveal frame.
    EXPECT_EQ(j.device.joiner.state(), 2);
    ASSERT_EQ(error_of(j.host.receive(reveal[0])), "ok");
    ASSERT_NE(j.host.emoji(), nullptr);
    EXPECT_EQ(*j.host.emoji(), *j.device.joiner.emoji());

    // Enrolment, then binding, each saved before the binding leaves.
    const auto enrolling = as<join::Save>(must(j.device.joiner.confirm(kNow))).state;
    const auto& enrolment = std::get<saved::Joining>(enrolling.lifecycle).enrolment;
    // The first save records that the person confirmed but holds no signature yet. The binding
    // appears in the second save.
    EXPECT_FALSE(enrolment.binding);
    EXPECT_EQ(enrolment.hello_key, fx::group().key(kMember));
    EXPECT_EQ(std::get<saved::Joining>(enrolling.lifecycle).confirmed_at, kNow);
    // written() tells the Joiner that its last save is done and returns the next step: here
    // another save, on the call after it the frames to send.
    const auto bound = as<join::Save>(must(j.device.written())).state;
    const auto binding = *std::get<saved::Joining>(bound.lifecycle).enrolment.binding;
    const auto sent = frames(must(j.device.written()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(j.device.joiner.state(), 5);

    ASSERT_EQ(error_of(j.host.receive(sent[0])), "ok");
    // Not before the member's person confirmed: nothing, nothing changed.
    EXPECT_FALSE(must(j.host.admitted()));
    // Reveal, binding and confirmation all happen within state 4, so at() can't tell them apart;
    // admitted() does, by returning an empty optional until it has everything it needs.
    EXPECT_EQ(j.host.at(), 4u);
    j.host.confirm();
    // The handover holds the last frame for the new device and the Admitted record. It is made
    // once, as the calls at the end of this test show.
    auto handover = must(j.host.admitted());
    ASSERT_TRUE(handover);
    const auto& admitted = handover->admitted;
    EXPECT_EQ(admitted.nonce, j.host.nonce());
    EXPECT_EQ(admitted.setup.enrollee_binding_signature, binding);
    // An approver sends no recipient statement, so the record has neither statement nor capsule
    // key. An agent host's record has both.
    EXPECT_FALSE(admitted.recipient);
    EXPECT_FALSE(admitted.capsule_key);
    EXPECT_EQ(admitted.newcomer.device_key, j.device.device.member.public_());

    // The setup, too, goes through a save first. The written() after it has nothing more to send
    // and leaves the Joiner at 8.
    const auto set_up = as<join::Save>(must(j.device.receive(handover->frame))).state;
    EXPECT_TRUE(std::holds_alternative<join::Nothing>(must(j.device.written())));
    EXPECT_EQ(j.device.joiner.state(), 8);
    const auto& kept = *std::get<saved::Joining>(set_up.lifecycle).enrolment.setup;
    // Compares the setup the device saved with the one the member admitted through their digest
    // encodings, both taken under the parent's epoch.
    EXPECT_EQ(*kept.digest_encoding(head().group_epoch()),
              *admitted.setup.digest_encoding(head().group_epoch()));
    expect_contributors_accept(kept, j.host.nonce());

    // It now waits for its delivery, sealed like every other frame.
    EXPECT_EQ(error_of(j.device.receive(hex("62"))),
              R"(Pairing("a setup message was changed or out of order"))");

    // The channel left with the Admitted record.
    constexpr const char* kNoChannel = R"(Pairing("no setup channel"))";
    // A Host that has handed over answers differently from one spent by a refusal: here even
    // admitted() is an error, while a spent Host returns an empty optional from it.
    EXPECT_EQ(error_of(j.host.receive(sent[0])), kNoChannel);
    EXPECT_EQ(error_of(j.host.propose(head(), head_members(), signers())), kNoChannel);
    EXPECT_EQ(error_of(j.host.admitted()), kNoChannel);
}

// What the emoji cover, byte for byte: the label, the admission's digest,
// the member's nonce, the new device's nonce; and the eight indices of the
// fingerprint of that input (worked out apart from this code).
TEST(Join, EmojiInputKnownAnswer) {
    // Each field of 32 or 33 bytes gets a filler byte of its own, so leaving one out or swapping
    // two would change the digest and miss the known answer.
    join::EnrolleeAdmission a;
    a.parent_state_id.fill(0x11);
    a.group_key.fill(0x22);
    a.child_roster_digest.fill(0x33);
    a.setup_digest.fill(0x44);
    a.ceremony_id.fill(0x55);
    a.parent_epoch = 7;
    a.parent_threshold = 2;
    a.child_threshold = 2;
    a.participant_count = 3;
    a.host_channel_key.fill(0x66);
    // A compressed P-256 key starts with 02 or 03, so the three keys get such a first byte over
    // their filler.
    a.host_channel_key[0] = 2;
    a.enrollee_channel_key.fill(0x77);
    a.enrollee_channel_key[0] = 3;
    a.enrollee_auth_key.fill(0x88);
    a.enrollee_auth_key[0] = 2;
    join::Nonce member_nonce;
    member_nonce.fill(0xa1);
    join::Nonce joiner_nonce;
    joiner_nonce.fill(0xb2);

    // The rows are 19 bytes of ASCII label and three fields of 32 bytes, 115 in all. No lengths
    // stand between them; the fixed widths keep the fields apart.
    EXPECT_EQ(must(join::emoji_input(a, member_nonce, joiner_nonce)),
              hex("72656c766f2e76312e6a6f696e2d656d6f6a69"
                  "7bf8edfdcb718899d533fa92783f5133dc0adfcdeb7d9daaef9c4bf623772144"
                  "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"
                  "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"));
    // Eight indices of six bits each, so each lies between 0 and 63 and picks one of 64 emoji.
    EXPECT_EQ(must(join::emoji(a, member_nonce, joiner_nonce)),
              *relvo_core::device::codes::emoji({16, 21, 58, 5, 51, 31, 32, 56}));
    // The commitment is made from the nonce alone, so the new device can send it before any
    // admission exists.
    EXPECT_EQ(join::commitment(joiner_nonce),
              crypto::testing::hex_array<32>(
                  "5bea9fbf628fdaa8a10da37bce9ec5ec51ef61ae17efd321fb56d1b1c7a59130"));
}

// A relay in the middle ends both channels itself: towards the member it is
// a new device of its own, towards the real new device it is the member.
// It reads the member's real admission and hands the new device one with
// the same change in it, after working out, from everything the new device
// has told it so far and the way emoji are drawn, what the new device will
// show, and grinding the bytes it is free to choose until that begins as
// the member's emoji do. The new device's nonce, committed to but not yet
// told, is what it can't know: the two screens still differ.
TEST(Join, RelayInTheMiddleShowsOtherEmoji) {
    // The member and the relay's own device, through to the member's emoji.
    Join towards_member(DeviceKind::Approver, 520);
    // Runs this join up to the point where both ends have emoji. The relay plays the new device
    // here, so it may read that device's admission, emoji and all.
    towards_member.propose();
    ASSERT_NE(towards_member.host.emoji(), nullptr);
    const auto member_sees = *towards_member.host.emoji();
    const auto real = *towards_member.device.joiner.admission();

    // The relay greets the real new device as the member would.
    NewDevice device(521, DeviceKind::Approver);
    device.rng = crypto::DeterministicRandom(522);
    Member relay;
    // The copied admission names the real Host's nonce as its ceremony, so the relay greets the
    // new device with that same nonce.
    relay.nonce = towards_member.host.nonce();
    const auto answers = frames(must(device.receive(relay.hello())));
    // The first answer sets up the relay's channel with the device; the two sealed ones can be
    // opened only after that, in the order they were sent.
    relay.connect(answers[0]);
    relay.open(answers[1]);
    relay.open(answers[2]);

    // The real change, bound to this channel and this device.
    auto forged = real;
    // These three keys tie an admission to one channel and one device, so they have to be the ones
    // the new device knows. The rest stays as the member proposed it, apart from the digest bytes
    // varied below.
    forged.host_channel_key = relay.channel_key;
    forged.enrollee_channel_key = relay.peer_channel_key;
    forged.enrollee_auth_key = device.device.member.public_();
    // Its best guess at the nonce that only the commitment names so far.
    const join::Nonce guessed{};
    std::uint32_t tries = 0;
    for (;; ++tries) {
        // Two emoji are 12 bits, so a match takes about 4,096 tries on average. The limit is
        // nearly fifty times that and turns a search that can't succeed into a failure instead of
        // an endless loop.
        ASSERT_LT(tries, 200'000u);
        // Spreads the counter over three bytes, lowest first: try 199,999 is 0x030d3f and gives 3f
        // 0d 03. Three bytes hold every count below the limit, so no try repeats another.
        for (int i = 0; i < 3; ++i) {
            forged.setup_digest[i] = static_cast<std::uint8_t>(tries >> (8 * i));
            relay.member_nonce[i] = static_cast<std::uint8_t>(tries >> (8 * i));
        }
        // Computes the emoji just as the device will, except for the device's own nonce, where the
        // guess stands in.
        const auto predicted = must(join::emoji(forged, relay.member_nonce, guessed));
        if (predicted[0] == member_sees[0] && predicted[1] == member_sees[1]) break;
    }
    // The device takes the forged admission and answers with its reveal, so the join isn't stopped
    // by an earlier check and the emoji are what tells the two ends apart.
    const auto reveal = frames(must(device.receive(relay.admission_frame(forged))));
    ASSERT_EQ(reveal.size(), 1u);
    ASSERT_TRUE(device.joiner.emoji());
    const auto& device_sees = *device.joiner.emoji();
    // The search made exactly these two emoji agree under the guessed nonce. With the real nonce
    // in the input they are drawn anew, and would agree by chance about once in 4,096.
    EXPECT_FALSE(device_sees[0] == member_sees[0] && device_sees[1] == member_sees[1]);
    EXPECT_NE(device_sees, member_sees);
}

// A relay's search: vary the admission's free fields until its emoji match
// the member's. Emoji drawn from the admission alone would fall to it within
// a few thousand tries for two emoji; what the new device shows doesn't
// follow, because its own nonce is revealed only after the admission it was
// handed.
TEST(Join, SearchingTheAdmissionSteersNothing) {
    Join towards_member(DeviceKind::Approver, 530);
    towards_member.propose();
    const auto member_sees = *towards_member.host.emoji();
    const auto real = *towards_member.device.joiner.admission();

    NewDevice device(531, DeviceKind::Approver);
    device.rng = crypto::DeterministicRandom(532);
    Member relay;
    relay.nonce = towards_member.host.nonce();
    const auto answers = frames(must(device.receive(relay.hello())));
    // The two sealed answers stay unopened: this search uses nothing from them, and the channel
    // alone is enough to seal the forged admission.
    relay.connect(answers[0]);

    auto forged = real;
    forged.host_channel_key = relay.channel_key;
    forged.enrollee_channel_key = relay.peer_channel_key;
    forged.enrollee_auth_key = device.device.member.public_();
    // These indices come from the admission alone, with neither nonce in them, so whoever fills in
    // the admission can work them out before sending it.
    const auto old_check = [](const join::EnrolleeAdmission& a) {
        return *relvo_core::device::codes::emoji(*a.sas_indices());
    };
    // Two emoji (12 bits) matched on the old check.
    std::uint32_t tries = 0;
    for (;; ++tries) {
        ASSERT_LT(tries, 200'000u);
        // The try counter again, lowest byte first, this time in the setup digest alone. The
        // relay's nonce stays as it is, because this check doesn't depend on it.
        forged.setup_digest[0] = static_cast<std::uint8_t>(tries);
        forged.setup_digest[1] = static_cast<std::uint8_t>(tries >> 8);
        forged.setup_digest[2] = static_cast<std::uint8_t>(tries >> 16);
        const auto shown = old_check(forged);
        if (shown[0] == member_sees[0] && shown[1] == member_sees[1]) break;
    }
    must(device.receive(relay.admission_frame(forged)));
    ASSERT_TRUE(device.joiner.emoji());
    const auto& device_sees = *device.joiner.emoji();
    // The device shows join::emoji, which also covers its own nonce, so a match found on the
    // admission's indices doesn't carry over to its screen.
    EXPECT_FALSE(device_sees[0] == member_sees[0] && device_sees[1] == member_sees[1]);
    EXPECT_NE(device_sees, member_sees);
}

// The same path as an approver's, with one more frame: after its binding an agent host sends a
// signed statement of its capsule key, and admitted() waits for that as well.
TEST(Join, AnAgentHostJoinsWithItsRecipientStatement) {
    Join j(DeviceKind::AgentHost);
    j.propose();
    // The two saves of enrolment and binding come first, as for an approver; the frames come out
    // of the second written().
    must(j.device.joiner.confirm(kNow));
    must(j.device.written());
    const auto sent = frames(must(j.device.written()));
    ASSERT_EQ(sent.size(), 2u);

    // The person may confirm before the binding arrives. The approver's test does it the other way
    // round, and both orders lead to a handover.
    j.host.confirm();
    ASSERT_EQ(error_of(j.host.receive(sent[0])), "ok");
    EXPECT_FALSE(must(j.host.admitted()));  // the statement isn't in
    ASSERT_EQ(error_of(j.host.receive(sent[1])), "ok");

    const auto statement = *j.host.proposed()->recipient;
    EXPECT_EQ(statement.signer, j.device.device.member.public_());
    // Parent state id, ceremony and setup digest of 32 bytes each, the device key of 33, a
    // four-byte length and the capsule key of 33: 96 + 33 + 4 + 33 = 166.
    ASSERT_EQ(statement.body.size(), 166u);
    // The length in front of the capsule key, 0x21 for 33 bytes. It starts at 129, right after the
    // device key.
    EXPECT_EQ(crypto::Bytes(statement.body.begin() + 129, statement.body.begin() + 133),
              hex("00000021"));
    const auto& admission = j.host.proposed()->admission;
    // The ceremony, which is the nonce from the Host's hello, ties the statement to this one join.
    EXPECT_EQ(crypto::Bytes(statement.body.begin() + 32, statement.body.begin() + 64),
              crypto::Bytes(j.host.nonce().begin(), j.host.nonce().end()));
    EXPECT_EQ(crypto::Bytes(statement.body.begin() + 64, statement.body.begin() + 96),
              crypto::Bytes(admission.setup_digest.begin(), admission.setup_digest.end()));
    // The label is covered by the signature but isn't part of the body, so the check gets it as a
    // field of its own.
    const auto checked = relvo_core::test::crosscheck(
        "typed", {{"items",
                   {{{"label", "relvo.v1.recipient"},
                     {"key", crypto::to_hex(statement.signer)},
                     {"payload", crypto::to_hex(statement.body)},
                     {"signature", crypto::to_hex(statement.signature)}}}}});
    EXPECT_EQ(checked.at("verified"), nlohmann::json::array({true}));

    auto handover = must(j.host.admitted());
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->admitted.recipient, statement);
    ASSERT_TRUE(handover->admitted.capsule_key);
    // The record carries the capsule key already read out of the statement, equal to the one the
    // fixture gave the device.
    EXPECT_EQ(*handover->admitted.capsule_key, capsule_key());
    must(j.device.receive(handover->frame));
    must(j.device.written());
    EXPECT_EQ(j.device.joiner.state(), 8);
}

// The last constructor argument leaves the capsule key out. It is first needed for the statement,
// so the join runs normally through the confirmation and the save of the binding.
TEST(Join, AnAgentHostWithoutItsCapsuleKeyStopsAfterItsBinding) {
    NewDevice device(501, DeviceKind::AgentHost, "Mac", false);
    crypto::DeterministicRandom rng(8);
    auto host = join::Host::create(fx::group().key(kMember), rng);
    for (const auto& f : frames(must(device.receive(host.hello()))))
        ASSERT_EQ(error_of(host.receive(f)), "ok");
    must(device.receive(must(host.propose(head(), head_members(), signers())).frame));
    must(device.joiner.confirm(kNow));
    const auto bound = as<join::Save>(must(device.written())).state;
    EXPECT_TRUE(std::get<saved::Joining>(bound.lifecycle).enrolment.binding);
    // This call would have returned the binding and the statement together. It fails as a whole,
    // so the binding doesn't leave the device either.
    EXPECT_EQ(error_of(device.written()), R"(State("an agent host needs its capsule key"))");
    // A Joiner that sent its frames would be at 5; the failure leaves it at 10 instead.
    EXPECT_EQ(device.joiner.state(), 10);
}

// A new device whose frames the test writes, against the real Host.
struct Scripted {
    // Members are initialised in the order they are declared, so rng has to stand before host and
    // own_nonce, which both draw from it. Moving them would change the values drawn from the fixed
    // seed.
    crypto::DeterministicRandom rng{41};
    join::Host host = join::Host::create(fx::group().key(kMember), rng);
    relvo_core::test::Device device = relvo_core::test::make_device(600);
    // Empty until connect() has run. seal() uses it without looking, so every script that seals a
    // frame has to connect first.
    std::optional<relvo_core::channel::Channel> channel;
    // The nonce the new device commits to and later reveals.
    join::Nonce own_nonce = rng.array<32>();

    crypto::Bytes device_key() const {
        const auto k = device.member.public_();
        return crypto::Bytes(k.begin(), k.end());
    }
    // Does the new device's half of the key exchange. An ASSERT that fails in here ends only this
    // helper, not the test that called it.
    void connect() {
        auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
        // Copied out before the key pair is moved into the channel, because the Host still has to
        // be sent the public half.
        const auto own = keys.public_key_bytes();
        relvo_core::channel::ChannelKey hosts{};
        // The Host's channel key lies in its hello behind the two type bytes, at bytes 2 to 34.
        std::copy(host.hello().begin() + 2, host.hello().begin() + 35, hosts.begin());
        channel.emplace(must(relvo_core::channel::Channel::create(
            std::move(keys), hosts, relvo_core::channel::Role::Joining)));
        ASSERT_EQ(error_of(host.receive(join::join_message(join::JoinFrameKind::Hello, own))),
                  "ok");
    }
    crypto::Bytes seal(crypto::ByteView plain) { return must(channel->seal(plain)); }
    // The signed message names the nonce, the member's key and this device's key. Nonce and signer
    // are parameters so that a case can get just one of them wrong while the rest stays right.
    crypto::Bytes proof(const join::Nonce& nonce,
                        const relvo_core::member::MemberSecret& signer) const {
        const auto message = pelu_admission::enrollee::enrollee_auth_proof_signing_message(
            nonce, fx::group().key(kMember), device.member.public_());
        return must(signer.sign(*message));
    }
    crypto::Bytes commit() const {
        const auto c = join::commitment(own_nonce);
        return crypto::Bytes(c.begin(), c.end());
    }
    // The fields in wire order: type, device key, one byte of kind (1 for an approver, 2 for an
    // agent host), descriptor and proof with their lengths, and last the commitment, 32 bytes
    // without a length.
    crypto::Bytes key_plain(std::uint8_t kind = 1) const {
        return cat({hex("0102"), device_key(), crypto::Bytes{kind}, lp(device.descriptor),
                    lp(proof(host.nonce(), device.member)), commit()});
    }
    // Takes a view of any length, so that cases can send a nonce that is a byte short or a byte
    // long.
    crypto::Bytes reveal_frame(crypto::ByteView nonce) { return seal(cat({hex("0106"), nonce})); }
    crypto::Bytes name_plain(crypto::ByteView name) const { return cat({hex("63"), lp(name)}); }
    // Up to the named state, as an approver or an agent host.
    void named(std::uint8_t kind = 1, std::string_view name = "Den") {
        connect();
        ASSERT_EQ(error_of(host.receive(seal(key_plain(kind)))), "ok");
        ASSERT_EQ(error_of(host.receive(seal(name_plain(crypto::view(name))))), "ok");
    }
    // Proposed and revealed; the binding the new device would send.
    crypto::Bytes proposed(std::uint8_t kind = 1) {
        // Leaves the Host at 4 with the nonce revealed. The binding is returned unsent, so a case
        // can send it, send it twice or hold it back.
        named(kind);
        must(host.propose(head(), head_members(), signers()));
        EXPECT_EQ(error_of(host.receive(reveal_frame(own_nonce))), "ok");
        // Signs the admission the Host itself holds, which spares the script from opening the
        // proposal frame.
        const pelu_admission::enrollee::ConfirmedEnrolleeAdmission confirmed(
            host.proposed()->admission);
        return must(device.member.sign(*confirmed.consent_binding_signing_message()));
    }
    crypto::Bytes binding_frame(crypto::ByteView binding) {
        return seal(cat({hex("0104"), lp(binding)}));
    }
    // An agent host, proposed, its binding taken in.
    void bound() {
        // Kind 2, because the statement cases that build on this need a Host that still expects
        // one after the binding.
        const auto binding = proposed(2);
        ASSERT_EQ(error_of(host.receive(binding_frame(binding))), "ok");
    }
    crypto::Bytes statement(const signed_::SignedItem& item) {
        return seal(cat({hex("60"), item.to_bytes()}));
    }
    // Reads the Host's own proposal, so it can be used only after propose() has succeeded.
    join::RecipientOf context() const { return join::RecipientOf::of(host.proposed()->admission); }
};

// One refusal: the function brings a fresh Scripted to the step in question and returns the frame
// to be refused without sending it. A null error means that the refusal is checked but not its
// text.
struct FrameCase {
    const char* name;
    std::function<crypto::Bytes(Scripted&)> frame;
    const char* error;
};

// Each frame is refused with its text, and the Host is spent afterwards.
TEST(JoinHost, RefusesFramesAndIsSpentAfterwards) {
    // A valid key that isn't the new device's. The cases hold it by reference, so it has to be
    // declared before them and outlive them.
    const relvo_core::member::MemberSecret stranger = relvo_core::test::make_device(601).member;
    const std::vector<FrameCase> cases = {
        {"channel key of 34 bytes", [](Scripted&) { return crypto::Bytes(34, 0x01); },
         R"(Pairing("a channel key must be 33 bytes"))"},
        {"channel key of 36 bytes",
         [](Scripted&) {
             return cat({hex("0101"), crypto::Bytes(34, 0x02)});
         },
         R"(Pairing("a channel key must be 33 bytes"))"},
        {"a first frame starting 01 02",
         [](Scripted&) {
             // At 34 bytes this has the wrong length too, yet the answer is about order: the type
             // bytes are looked at before the length. The 34 bytes of 01 above start with the
             // right type and so get as far as the length.
             return cat({hex("0102"), crypto::Bytes(32, 0xff)});
         },
         kOutOfOrder},
        {"channel key off the curve",
         [](Scripted&) {
             // The right type and length, but an x coordinate of all ff bytes is larger than the
             // P-256 field prime, so no point has it.
             return cat({hex("0101"), hex("02"), crypto::Bytes(32, 0xff)});
         },
         R"(Pairing("a channel key isn't a P-256 point"))"},
        {"enrollee key without its kind",
         [](Scripted& s) {
             s.connect();
             return s.seal(cat({hex("0102"), s.device_key()}));
         },
         R"(Malformed("truncated"))"},
        {"kind 0",
         [](Scripted& s) {
             // The known kinds are 1 and 2; this case and the next take the values just outside
             // them.
             s.connect();
             return s.seal(s.key_plain(0));
         },
         R"(Malformed("an unknown device kind"))"},
        {"kind 3",
         [](Scripted& s) {
             s.connect();
             return s.seal(s.key_plain(3));
         },
         R"(Malformed("an unknown device kind"))"},
        {"descriptor of 16,385 bytes",
         [](Scripted& s) {
             s.connect();
             // The plaintext ends after the descriptor, and still the answer isn't "truncated":
             // the descriptor's length is refused before the rest is read.
             return s.seal(
                 cat({hex("0102"), s.device_key(), hex("01"), lp(crypto::Bytes(16'385, 0))}));
         },
         R"(Malformed("field too long"))"},
        {"proof of 81 bytes",
         [](Scripted& s) {
             s.connect();
             return s.seal(cat({hex("0102"), s.device_key(), hex("01"), lp(s.device.descriptor),
                                lp(crypto::Bytes(81, 0))}));
         },
         R"(Malformed("field too long"))"},
        {"no commitment after the proof",
         [](Scripted& s) {
             s.connect();
             auto plain = s.key_plain();
             // Takes one byte off the commitment, the last field, leaving 31 of its 32.
             plain.resize(plain.size() - 1);
             return s.seal(plain);
         },
         R"(Malformed("truncated"))"},
        {"a byte after the commitment",
         [](Scripted& s) {
             s.connect();
             return s.seal(cat({s.key_plain(), hex("00")}));
         },
         R"(Malformed("trailing bytes"))"},
        {"enrollee key frame as a name",
         [](Scripted& s) {
             // The name is well formed but comes one step early, while the Host still waits for
             // the device key.
             s.connect();
             return s.seal(s.name_plain(crypto::view("Den")));
         },
         kOutOfOrder},
        {"proof over another nonce",
         [](Scripted& s) {
             s.connect();
             join::Nonce other = s.host.nonce();
             // One changed bit, signed by the right key: a proof made for one hello can't serve
             // for another.
             other[0] ^= 1;
             return s.seal(cat({hex("0102"), s.device_key(), hex("01"), lp(s.device.descriptor),
                                lp(s.proof(other, s.device.member)), s.commit()}));
         },
         R"(Pairing("the new device's auth proof doesn't hold"))"},
        {"proof by another key",
         [&stranger](Scripted& s) {
             s.connect();
             return s.seal(cat({hex("0102"), s.device_key(), hex("01"), lp(s.device.descriptor),
                                lp(s.proof(s.host.nonce(), stranger)), s.commit()}));
         },
         R"(Pairing("the new device's auth proof doesn't hold"))"},
        {"another device's descriptor",
         [](Scripted& s) {
             s.connect();
             // The proof is right, so the Host gets as far as the descriptor, which belongs to
             // device 602 and not to the key in the frame.
             return s.seal(cat({hex("0102"), s.device_key(), hex("01"),
                                lp(relvo_core::test::make_device(602).descriptor),
                                lp(s.proof(s.host.nonce(), s.device.member)), s.commit()}));
         },
         R"(Pairing("the new device's recovery descriptor is invalid"))"},
        {"a name of 257 bytes",
         [](Scripted& s) {
             s.connect();
             // Lambdas that return a frame can't use ASSERT, which needs a void function, so the
             // steps leading up to it use EXPECT.
             EXPECT_EQ(error_of(s.host.receive(s.seal(s.key_plain()))), "ok");
             return s.seal(s.name_plain(crypto::Bytes(257, 'a')));
         },
         R"(Malformed("field too long"))"},
        {"a byte after the name",
         [](Scripted& s) {
             s.connect();
             EXPECT_EQ(error_of(s.host.receive(s.seal(s.key_plain()))), "ok");
             return s.seal(cat({s.name_plain(crypto::view("Den")), hex("00")}));
         },
         R"(Malformed("trailing bytes"))"},
        {"a frame after the name",
         [](Scripted& s) {
             // After the name it is the Host's turn to propose, so any frame here is out of order.
             s.named();
             return s.seal(s.name_plain(crypto::view("Den")));
         },
         kOutOfOrder},
        {"a binding before the reveal",
         [](Scripted& s) {
             s.named();
             // The binding below is a correct one; it is refused because the new device hasn't
             // revealed its nonce yet.
             must(s.host.propose(head(), head_members(), signers()));
             const pelu_admission::enrollee::ConfirmedEnrolleeAdmission confirmed(
                 s.host.proposed()->admission);
             return s.binding_frame(
                 must(s.device.member.sign(*confirmed.consent_binding_signing_message())));
         },
         kOutOfOrder},
        {"a reveal that doesn't match its commitment",
         [](Scripted& s) {
             s.named();
             must(s.host.propose(head(), head_members(), signers()));
             auto other = s.own_nonce;
             other[31] ^= 1;
             return s.reveal_frame(other);
         },
         R"(Pairing("the new device's nonce doesn't match its commitment"))"},
        {"a reveal of 31 bytes",
         [](Scripted& s) {
             s.named();
             must(s.host.propose(head(), head_members(), signers()));
             return s.reveal_frame(crypto::ByteView(s.own_nonce).first(31));
         },
         R"(Malformed("truncated"))"},
        {"a byte after the reveal",
         [](Scripted& s) {
             s.named();
             must(s.host.propose(head(), head_members(), signers()));
             return s.reveal_frame(cat({s.own_nonce, hex("00")}));
         },
         R"(Malformed("trailing bytes"))"},
        {"a second reveal",
         [](Scripted& s) {
             s.proposed();
             return s.reveal_frame(s.own_nonce);
         },
         kOutOfOrder},
        {"a binding by another key",
         [&stranger](Scripted& s) {
             s.proposed();
             const pelu_admission::enrollee::ConfirmedEnrolleeAdmission confirmed(
                 s.host.proposed()->admission);
             // The right message signed by the wrong key, so it is the signature check that
             // refuses it.
             return s.binding_frame(
                 must(stranger.sign(*confirmed.consent_binding_signing_message())));
         },
         R"(Pairing("the new device's binding doesn't hold"))"},
        {"a second binding",
         [](Scripted& s) {
             const auto binding = s.proposed();
             EXPECT_EQ(error_of(s.host.receive(s.binding_frame(binding))), "ok");
             // Even the same binding, sealed anew, isn't taken twice.
             return s.binding_frame(binding);
         },
         kOutOfOrder},
        {"a statement before the binding",
         [](Scripted& s) {
             s.proposed(2);
             // The statement itself would pass. It has to follow the binding, and none has been
             // sent.
             return s.statement(must(signed_::SignedItem::sign(
                 join::RecipientOf::kLabel, s.context().payload(capsule_key()), s.device.member)));
         },
         kOutOfOrder},
        {"a statement from someone else",
         [&stranger](Scripted& s) {
             s.bound();
             return s.statement(must(signed_::SignedItem::sign(
                 join::RecipientOf::kLabel, s.context().payload(capsule_key()), stranger)));
         },
         R"(Pairing("a recipient statement from someone else"))"},
        {"a statement for another change",
         [](Scripted& s) {
             s.bound();
             auto other = s.context();
             // The device's own valid signature, but over another ceremony: a statement made for
             // one join isn't accepted in another.
             other.ceremony[5] ^= 1;
             return s.statement(must(signed_::SignedItem::sign(
                 join::RecipientOf::kLabel, other.payload(capsule_key()), s.device.member)));
         },
         R"(Pairing("a recipient statement for another change"))"},
        {"a statement of another setup",
         [](Scripted& s) {
             s.bound();
             auto other = s.context();
             other.setup_digest[0] ^= 1;
             return s.statement(must(signed_::SignedItem::sign(
                 join::RecipientOf::kLabel, other.payload(capsule_key()), s.device.member)));
         },
         R"(Pairing("a recipient statement for another change"))"},
        {"a capsule key of 34 bytes",
         [](Scripted& s) {
             s.bound();
             auto payload = s.context().payload(capsule_key());
             // Keeps the 129 bytes of fixed fields and drops the old length and key. The new field
             // makes the body 129 + 4 + 34 = 167 bytes, with a length that matches its content.
             payload.resize(129);
             payload = cat({payload, lp(crypto::Bytes(34, 2))});
             return s.statement(must(
                 signed_::SignedItem::sign(join::RecipientOf::kLabel, payload, s.device.member)));
         },
         R"(Malformed("field too long"))"},
        {"a statement under another label",
         [](Scripted& s) {
             s.bound();
             return s.statement(must(signed_::SignedItem::sign(
                 "relvo.v1.change", s.context().payload(capsule_key()), s.device.member)));
         },
         nullptr},
    };
    // Each case gets a Scripted of its own, since a refusal spends the Host for good.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        const auto frame = c.frame(s);
        const auto refused = s.host.receive(frame);
        ASSERT_FALSE(refused);
        if (c.error) {
            EXPECT_EQ(refused.error().debug_string(), c.error);
        }
        // 5 is the spent state, the same whichever step refused the frame.
        EXPECT_EQ(s.host.at(), 5u);
        // The frame now gets the answer about order, whatever its first refusal said: a spent Host
        // no longer looks at the content.
        EXPECT_EQ(error_of(s.host.receive(frame)), kOutOfOrder);
        EXPECT_EQ(error_of(s.host.propose(head(), head_members(), signers())), kNothingToPropose);
        EXPECT_FALSE(must(s.host.admitted()));
    }
}

// An unusable name is replaced by the kind's default; a long one is kept.
TEST(JoinHost, CleansTheNewDevicesName) {
    struct Case {
        std::uint8_t kind;
        crypto::Bytes name;
        const char* cleaned;
    };
    // An empty name and one with a control character fall back to the default of their kind;
    // spaces around a usable name are cut off.
    const std::vector<Case> cases = {
        {1, {}, "Approver"},
        {2, crypto::Bytes{'M', 'a', 0x07, 'c'}, "Agent host"},
        {1, crypto::Bytes{' ', 'D', 'e', 'n', ' '}, "Den"},
    };
    for (const auto& c : cases) {
        Scripted s;
        s.connect();
        ASSERT_EQ(error_of(s.host.receive(s.seal(s.key_plain(c.kind)))), "ok");
        ASSERT_EQ(error_of(s.host.receive(s.seal(s.name_plain(c.name)))), "ok");
        // The cleaned name can be read from the proposal, so each case has to go as far as
        // proposing.
        must(s.host.propose(head(), head_members(), signers()));
        EXPECT_EQ(s.host.proposed()->newcomer.name, c.cleaned);
    }
    Scripted s;
    s.connect();
    ASSERT_EQ(error_of(s.host.receive(s.seal(s.key_plain()))), "ok");
    // 256 bytes is the longest name the Host reads; the refusal cases send 257.
    ASSERT_EQ(error_of(s.host.receive(s.seal(s.name_plain(crypto::Bytes(256, 'a'))))), "ok");
}

TEST(JoinHost, ProposingTooEarlySpendsTheHost) {
    Scripted s;
    s.connect();
    ASSERT_EQ(error_of(s.host.receive(s.seal(s.key_plain()))), "ok");
    // The name is still missing, so the Host stands one step short of where it can propose.
    EXPECT_EQ(error_of(s.host.propose(head(), head_members(), signers())), kNothingToPropose);
    EXPECT_EQ(s.host.at(), 5u);
    // This would have been the right next frame had the early proposal not spent the Host.
    EXPECT_EQ(error_of(s.host.receive(s.seal(s.name_plain(crypto::view("Den"))))), kOutOfOrder);

    // A proposal the setup can't be built for spends it as well.
    Scripted t;
    t.named();
    auto outside = signers();
    // The newcomer's own key. It isn't in the parent roster yet, so it can't be among the signers
    // of the change that admits it.
    outside.push_back(t.device.member.public_());
    EXPECT_EQ(error_of(t.host.propose(head(), head_members(), outside)),
              R"(State("a change names a device outside the parent, or twice"))");
    // The signers are right this time, but the failed attempt can't be made good on the same Host.
    EXPECT_EQ(error_of(t.host.propose(head(), head_members(), signers())), kNothingToPropose);
}

// The recipient statement's own checks, outside a join.
TEST(RecipientOf, ReadsOnlyItsOwnChangesStatement) {
    const auto device = relvo_core::test::make_device(610);
    // Three fields with different first bytes, so a payload that mixed them up wouldn't read back.
    join::RecipientOf context{.parent_state_id = {1},
                              .ceremony = {2},
                              .setup_digest = {3},
                              .device_key = device.member.public_()};
    const auto payload = context.payload(capsule_key());
    ASSERT_EQ(payload.size(), join::RecipientOf::kPayloadSize);
    const auto item =
        must(signed_::SignedItem::sign(join::RecipientOf::kLabel, payload, device.member));
    EXPECT_EQ(must(context.read(item)), capsule_key());

    // Signs each altered body afresh, so that its refusal comes from reading the body and not from
    // a broken signature.
    const auto signed_body = [&](crypto::Bytes body) {
        return must(
            signed_::SignedItem::sign(join::RecipientOf::kLabel, std::move(body), device.member));
    };
    auto short_body = payload;
    // Ends one byte before the device key does, at 129, so the fixed fields are already
    // incomplete.
    short_body.resize(128);
    auto long_body = payload;
    long_body.push_back(0);
    auto cut = payload;
    // Ends inside the capsule key, 17 bytes into the 33 that its length promises.
    cut.resize(150);
    auto identity = payload;
    // Overwrites the capsule key and keeps the length before it, so the body still reads as whole
    // and the key itself is what gets refused.
    std::fill(identity.begin() + 133, identity.end(), 0);
    auto forged = item;
    // The body stays right and one bit of the signature changes, so read() has to check the
    // signature itself.
    forged.signature.back() ^= 1;
    EXPECT_EQ(error_of(context.read(signed_body(short_body))), R"(Malformed("truncated"))");
    EXPECT_EQ(error_of(context.read(signed_body(cut))), R"(Malformed("truncated"))");
    EXPECT_EQ(error_of(context.read(signed_body(long_body))), R"(Malformed("trailing bytes"))");
    const auto no_key = context.read(signed_body(identity));
    ASSERT_FALSE(no_key);
    // Checks the kind of error alone: the key is refused as a capsule error, not as a malformed
    // body.
    EXPECT_EQ(no_key.error().kind(), Error::Kind::Capsule);
    EXPECT_FALSE(context.read(forged));
}

}  // namespace
