// The new device's side of a join: its rules against a scripted member, its
// saves, and asking a deliverer for its group state again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "join_fixture.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::join_fixture;
using relvo_core::names::DeviceKind;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;
namespace join = relvo_core::join;
namespace saved = relvo_core::saved;
using relvo_core::test::kOutOfOrder;

constexpr const char* kWrongHello =
    R"(Pairing("a deliverer's hello where a host's belongs, or the reverse"))";

// The frame comes in by value, so the caller's copy stays as it was and can serve the other cases.
crypto::Bytes with(crypto::Bytes bytes, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
}

// A hello here is 100 bytes, with the 33-byte device key last, at offsets 67 to 99. Length, key
// and order faults each have their own error text, and each case starts from a hello that would be
// taken, so only the one change can cause the refusal.
TEST(Joiner, RefusesHellos) {
    Member m;
    const auto hello = m.hello();
    auto short_hello = hello;
    short_hello.pop_back();
    auto bad_key = hello;
    // Offset 68 is the first byte of the key's x coordinate. The prefix at 67 stays as it was, and
    // an x of 32 ff bytes is above the field prime, so no point has it.
    std::fill(bad_key.begin() + 68, bad_key.end(), 0xff);
    auto uncompressed = hello;
    uncompressed[67] = 0x04;
    auto as_key = hello;
    as_key[1] = 0x02;
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"99 bytes", short_hello, R"(Malformed("truncated"))"},
        {"101 bytes", with(hello, {0}), R"(Malformed("trailing bytes"))"},
        {"34 bytes", crypto::Bytes(hello.begin(), hello.begin() + 34), R"(Malformed("truncated"))"},
        {"device key off the curve", bad_key,
         R"(Pairing("the other device's auth key isn't a P-256 point"))"},
        {"device key uncompressed", uncompressed,
         R"(Pairing("the other device's auth key isn't a P-256 point"))"},
        {"already in a group", hex("6401"), R"(Pairing("the other device is already in a group"))"},
        {"starting 01 02", as_key, kOutOfOrder},
    };
    // A refusal ends the attempt. The Joiner goes to state 10, and from there even the unchanged
    // hello is out of order, so each case needs a new device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewDevice d(700, DeviceKind::Approver);
        EXPECT_EQ(error_of(d.receive(c.bytes)), c.error);
        EXPECT_EQ(d.joiner.state(), 10);
        EXPECT_EQ(error_of(d.receive(hello)), kOutOfOrder);
    }
}

// The hello again changes nothing, whatever the Joiner is doing; any other
// frame while a save is outstanding is refused and changes nothing either.
TEST(Joiner, IgnoresTheHelloAgainAndWaitsForItsSaves) {
    // The steps of Join::propose are taken by hand here, so that the repeated hello can be tried
    // in each state from 1 to 5.
    Join j(DeviceKind::Approver);
    const auto& hello = j.host.hello();
    const auto again = [&](int state) {
        EXPECT_TRUE(std::holds_alternative<join::Nothing>(must(j.device.receive(hello))));
        EXPECT_EQ(j.device.joiner.state(), state);
    };
    // These are the answers to the first hello. The repeats made by again() give Nothing, so this
    // set is the one the host must be handed.
    const auto answers = frames(must(j.device.receive(hello)));
    again(1);
    for (const auto& f : answers) ASSERT_TRUE(j.host.receive(f));
    const auto proposal = must(j.host.propose(head(), head_members(), signers()));
    must(j.device.receive(proposal.frame));
    again(2);

    // Calling confirm directly, without run, leaves the first save outstanding. Nothing has been
    // reported written yet, so the Joiner stays in state 3.
    const auto enrolling = as<join::Save>(must(j.device.joiner.confirm(kNow))).state;
    again(3);
    // Unlike the refusals that spend an attempt, this one leaves the state alone: a frame that
    // comes too early mustn't cost the device its join.
    EXPECT_EQ(error_of(j.device.receive(proposal.frame)),
              R"(Pairing("a message before a save finished"))");
    // The revision has to be exactly the outstanding one. One ahead is refused, though it is the
    // number the next save will carry.
    EXPECT_EQ(error_of(j.device.joiner.saved(enrolling.revision + 1, j.device.device.member)),
              R"(Pairing("a save this attempt didn't ask for"))");
    EXPECT_EQ(j.device.joiner.state(), 3);
    // Still pending: the right revision goes on.
    const auto bound = as<join::Save>(must(j.device.written())).state;
    // Reporting the first save written brings a second Save rather than frames, numbered one
    // higher. Its own report is then awaited in state 4.
    EXPECT_EQ(bound.revision, enrolling.revision + 1);
    again(4);
    // A late report of the first save mustn't pass for the second, or the join would go on before
    // the second state is stored.
    EXPECT_EQ(error_of(j.device.joiner.saved(enrolling.revision, j.device.device.member)),
              R"(Pairing("a save this attempt didn't ask for"))");
    must(j.device.written());
    again(5);
    // Nothing is outstanding now.
    EXPECT_EQ(error_of(j.device.joiner.saved(bound.revision, j.device.device.member)),
              R"(Pairing("a save this attempt didn't ask for"))");
    EXPECT_EQ(j.device.joiner.state(), 5);
}

// Unlike a wrong save report, a confirm out of turn is final: the state becomes 10 and a good
// hello no longer helps. It is tried on a fresh device and again after the hello, when no
// admission has come to be confirmed.
TEST(Joiner, ConfirmingOutsideItsTurnSpendsIt) {
    NewDevice d(701, DeviceKind::Approver);
    EXPECT_EQ(error_of(d.joiner.confirm(kNow)), R"(Pairing("nothing to confirm yet"))");
    EXPECT_EQ(d.joiner.state(), 10);
    Member m;
    EXPECT_EQ(error_of(d.receive(m.hello())), kOutOfOrder);

    Join j(DeviceKind::Approver);
    must(j.device.receive(j.host.hello()));
    EXPECT_EQ(error_of(j.device.joiner.confirm(kNow)), R"(Pairing("nothing to confirm yet"))");
    EXPECT_EQ(j.device.joiner.state(), 10);
}

// A new device talking to a scripted member, up to the setup.
struct Scripted {
    Member member;
    NewDevice device{702, DeviceKind::Approver};
    crypto::Bytes binding;

    // Hello answered, the member's channel made.
    void hello() {
        // The first answer is the device's channel-key frame, taken by connect and not opened. The
        // other two are sealed, so they can be opened only once the channel exists.
        const auto answers = frames(must(device.receive(member.hello())));
        member.connect(answers[0]);
        member.open(answers[1]);
        member.open(answers[2]);
    }
    // Up to waiting for the setup, with the binding the device sent.
    void bound() {
        hello();
        member.open(frames(must(device.receive(member.admission(own_setup())))).at(0));
        // confirm gives a Save, not frames. run reports each save written until something else
        // comes, and that last step holds the binding frame.
        const auto sent = frames(device.run(must(device.joiner.confirm(kNow))));
        const auto plain = member.open(sent[0]);
        // The binding starts after the first 6 bytes of the opened frame. It is kept because the
        // setup frame must carry it back to the device.
        binding.assign(plain.begin() + 6, plain.end());
    }
    // Keeps the whole head roster, setup_for's default, so the setup sent later agrees with the
    // one the admission was made from.
    join::ReconfigureSetup own_setup() const {
        return Member::setup_for(device.device.member.public_(), device.device.descriptor);
    }
};

TEST(Joiner, RefusesAdmissionsAndSetupsOfOtherChanges) {
    {
        Scripted s;
        s.hello();
        // One flipped bit is enough. The admission names a host channel key other than the one in
        // the hello, and the device refuses it before anything can be confirmed.
        auto other = s.member.channel_key;
        other[10] ^= 1;
        EXPECT_EQ(error_of(s.device.receive(s.member.admission(s.own_setup(), other))),
                  R"(Pairing("the transcript names another channel"))");
        EXPECT_EQ(s.device.joiner.state(), 10);
    }
    {
        // The enrollee key frame and the name reach the member as written.
        Scripted s;
        const auto answers = frames(must(s.device.receive(s.member.hello())));
        s.member.connect(answers[0]);
        const auto key = s.member.open(answers[1]);
        EXPECT_EQ(crypto::Bytes(key.begin(), key.begin() + 2), hex("0102"));
        EXPECT_EQ(key[35], 1);
        EXPECT_EQ(
            s.member.open(answers[2]),
            with(hex("630000000c"), {'K', 'i', 't', 'c', 'h', 'e', 'n', ' ', 'i', 'P', 'a', 'd'}));
        EXPECT_EQ(error_of(s.device.receive(s.member.seal(hex("0105")))), kOutOfOrder);
    }

    const auto stranger = relvo_core::test::make_device(703);
    // One member short of the head's roster, so the setup still adds this device but keeps other
    // members than it confirmed.
    auto fewer = head_members();
    fewer.pop_back();
    struct Case {
        const char* name;
        std::function<crypto::Bytes(Scripted&)> frame;
        const char* error;
    };
    // Each frame is built from a Scripted already at bound(), since the right setup depends on
    // that device's key and on the binding it sent.
    const std::vector<Case> cases = {
        {"a setup for another device",
         [&](Scripted& s) {
             return s.member.setup_frame(
                 Member::setup_for(stranger.member.public_(), stranger.descriptor), s.binding);
         },
         R"(Pairing("a setup for another device"))"},
        {"a setup with another roster",
         [&](Scripted& s) {
             return s.member.setup_frame(Member::setup_for(s.device.device.member.public_(),
                                                           s.device.device.descriptor, fewer),
                                         s.binding);
         },
         R"(Pairing("the setup isn't the one this device confirmed"))"},
        {"a setup without the binding",
         [](Scripted& s) { return s.member.setup_frame(s.own_setup(), {}); },
         R"(Pairing("the setup isn't the one this device confirmed"))"},
        {"a binding where the setup belongs",
         [](Scripted& s) { return s.member.seal(hex("0104")); }, kOutOfOrder},
    };
    // A new Scripted per case, because a refused setup also ends in state 10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.bound();
        EXPECT_EQ(error_of(s.device.receive(c.frame(s))), c.error);
        EXPECT_EQ(s.device.joiner.state(), 10);
    }

    Scripted s;
    s.bound();
    // With the confirmed setup and the binding sent back, the same path is taken. The answer is a
    // Save whose state is still Joining but now holds the setup.
    const auto set_up =
        as<join::Save>(must(s.device.receive(s.member.setup_frame(s.own_setup(), s.binding))));
    EXPECT_TRUE(std::get<saved::Joining>(set_up.state.lifecycle).enrolment.setup);
}

// A device that confirmed its join asks a deliverer for its state again.
TEST(Joiner, AsksADelivererAgain) {
    // This device supplies the identity and the saved states. The Joiners below are new ones made
    // from those states, as after a restart.
    Scripted first;
    first.bound();
    const auto& saves = first.device.saves;
    // run kept two states: saves[0] from confirming, before there was a binding, and saves[1] with
    // it. Only the second can be used to ask again.
    ASSERT_EQ(saves.size(), 2u);
    const auto intro = intro_of(first.device.device, DeviceKind::Approver);
    crypto::DeterministicRandom rng(704);

    EXPECT_EQ(error_of(join::Joiner::redeliver(intro, saves[0], rng)),
              R"(State("a redelivery before the binding"))");
    EXPECT_EQ(error_of(join::Joiner::redeliver(
                  intro, saved::SavedState{.lifecycle = saved::Pairing{}, .revision = 1}, rng)),
              R"(State("not a joining device"))");

    // A member's hello is not what a waiting device expects, nor a
    // deliverer's what a fresh one does.
    {
        // A hello's nonce tells the two kinds apart: all zero from a deliverer, random from a
        // host. Each device is given the kind it doesn't expect, and both refuse with the same
        // error.
        auto waiting = must(join::Joiner::redeliver(intro, saves[1], rng));
        Member m;
        EXPECT_EQ(error_of(waiting.receive(m.hello(), kNow, first.device.device.member, rng)),
                  kWrongHello);
        NewDevice fresh(705, DeviceKind::Approver);
        Member deliverer;
        deliverer.nonce = {};
        EXPECT_EQ(error_of(fresh.receive(deliverer.hello())), kWrongHello);
    }

    auto waiting = must(join::Joiner::redeliver(intro, saves[1], rng));
    Member deliverer;
    deliverer.nonce = {};
    // The deliverer is device 3 while the join was run with device 0, so the group state can be
    // asked of another member than the one that admitted the device.
    deliverer.device_key = fx::group().key(3);
    // The first answer to a deliverer is a Save, not frames. The challenge is in the saved state,
    // one revision on, before the deliverer sees it.
    const auto challenged = as<join::Save>(must(waiting.receive(deliverer.hello(), kNow,
                                                                first.device.device.member, rng)))
                                .state;
    EXPECT_EQ(challenged.revision, saves[1].revision + 1);
    const auto challenge = *std::get<saved::Joining>(challenged.lifecycle).enrolment.challenge;
    EXPECT_EQ(waiting.state(), 7);

    // Only the report of that save releases the frames, and the state goes from 7 to 8.
    const auto sent = frames(must(waiting.saved(challenged.revision, first.device.device.member)));
    EXPECT_EQ(waiting.state(), 8);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 35u);
    deliverer.connect(sent[0]);
    const auto request = deliverer.open(sent[1]);
    // The request is read field by field: the byte 61, the device's 33-byte key, a proof of at
    // most 80 bytes, and the 32-byte challenge, which must equal the saved one. at_end then rules
    // out trailing bytes.
    relvo_core::wire::Reader r(request);
    EXPECT_EQ(must(r.u8()), 0x61);
    EXPECT_EQ(must(r.fixed<33>()), first.device.device.member.public_());
    const auto proof = must(r.bytes(80));
    EXPECT_EQ(must(r.fixed<32>()), challenge);
    EXPECT_TRUE(r.at_end());
    // The proof is checked against the challenge and both keys, with the deliverer's own key as
    // the other party.
    EXPECT_TRUE(pelu_admission::enrollee::verify_enrollee_auth_proof(
        challenge, deliverer.device_key, first.device.device.member.public_(), proof));
    // The hello again is still nothing.
    EXPECT_TRUE(std::holds_alternative<join::Nothing>(
        must(waiting.receive(deliverer.hello(), kNow, first.device.device.member, rng))));
}

}  // namespace
