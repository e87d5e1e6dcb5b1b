// Handing the group's state to a device that joined: the courier's two
// shapes, the joining device's rules for what arrives, the redelivery
// exchange, and a whole delivery over the fixture group (device 4 confirmed
// the change that made head 2; a member of head 2 delivers it).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "delivery_fixture.hpp"
#include "join_fixture.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/join/deliver.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/setup/records.hpp"
#include "relvo_core/wire/wire.hpp"

namespace {

using namespace relvo_core::test::join_fixture;
using relvo_core::names::DeviceKind;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace join = relvo_core::join;
namespace saved = relvo_core::saved;
namespace protocol = relvo_core::protocol;
namespace pieces = relvo_core::pieces;
namespace ev = relvo_core::evidence;
using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;
using relvo_core::test::kOutOfOrder;


// A delivery message of exactly `size` bytes from device `sender` to `to`,
// under the tag and head 2.
crypto::Bytes delivery_message(std::size_t size, const crypto::ByteArray<32>& tag,
                         const relvo_core::member::KeyBytes& to, std::size_t sender = kMember,
                         const relvo_core::history::HeadId& head = fx::group().heads[2].id) {
    // The fixed seed gives the same message for the same arguments on every run.
    crypto::DeterministicRandom rng{5};
    const auto context = protocol::make_context(protocol::MessageKind::Delivery, head, tag);
    const std::vector readers{to};
    // The overhead of sealing isn't known beforehand, so the first try uses the full size and each
    // round corrects by the difference. With 300 bytes of overhead and a size of 40,960, the first
    // result is 41,260, the payload becomes 40,660, and the second result fits. Further rounds
    // allow for an overhead that shifts with the length.
    std::size_t payload = size;
    for (int round = 0; round < 8; ++round) {
        // The payload is filler and no real bundle. That is enough here, because the joining
        // device stores the sealed message without judging what is inside.
        auto sealed = must(protocol::seal_within(context, readers, crypto::Bytes(payload, 0x5a),
                                                 fx::group().secret(sender), 4'194'304, rng));
        if (sealed.size() == size) return sealed;
        payload = payload + size - sealed.size();
    }
    throw std::runtime_error("set-up failed: no message of that size");
}

// A new device admitted by the fixture's device 0, waiting for its delivery.
struct Waiting {
    // The members are initialised in this order: admit() drives the device held in j, and newcomer
    // is read from that same device.
    Join j{DeviceKind::Approver};
    join::Admitted admitted = j.admit();
    crypto::DeterministicRandom rng{17};
    relvo_core::member::KeyBytes newcomer = j.device.device.member.public_();

    // The frames handed to the new device; the last step.
    relvo_core::Result<join::Step> hand(const std::vector<crypto::Bytes>& frames) {
        // Stops at the first error and returns it; otherwise only the last frame's step is kept.
        // An empty list gives Nothing.
        relvo_core::Result<join::Step> last = join::Nothing{};
        for (const auto& f : frames) {
            last = j.device.joiner.receive(f, kNow, j.device.device.member, j.device.rng);
            if (!last) break;
        }
        return last;
    }
};

// The fixture brings one admitted device. Tests that loop over cases make a new Waiting for each,
// because a delivery or a refusal moves the joiner's state on.
struct Admitted : ::testing::Test, Waiting {};

TEST_F(Admitted, OneFrameUpToAPieceElseATransfer) {
    // In these tests the joiner is in state 8 while it waits for a delivery, 9 once it has handed
    // out the state to save, and 10 when the exchange is over, whether it failed or finished.
    ASSERT_EQ(j.device.joiner.state(), 8);
    struct Case {
        std::size_t size;
        std::size_t frames;
    };
    // 40,960 bytes still go as a single frame. One byte more takes three, which fits a manifest
    // and two pieces, of 40,960 bytes and 1 byte.
    for (const auto& c : {Case{40'960, 1}, Case{40'961, 3}}) {
        SCOPED_TRACE(c.size);
        Waiting fresh;
        const auto message = delivery_message(c.size, fresh.admitted.nonce, fresh.newcomer);
        const auto frames =
            must(join::Courier::send(fresh.admitted.channel, message, fresh.newcomer, kNow,
                                     fx::group().secret(0), fresh.rng));
        ASSERT_EQ(frames.size(), c.frames);
        const auto step = must(fresh.hand(frames));
        ASSERT_TRUE(std::holds_alternative<join::Save>(step));
        const auto& state = std::get<join::Save>(step).state;
        const auto& joining = std::get<saved::Joining>(state.lifecycle);
        ASSERT_TRUE(joining.checking);
        // The saved evidence is the sealed message byte for byte, however many frames carried it.
        EXPECT_EQ(joining.checking->evidence, message);
        EXPECT_EQ(fresh.j.device.joiner.state(), 9);
        // No transfer is left open once its last piece has been put together.
        EXPECT_EQ(fresh.j.device.joiner.transfers().open().size(), 0u);
    }
}

// The manifest's date against the device's clock, and what it names.
TEST_F(Admitted, ManifestsOutsideTheRuleAreRefused) {
    // offset is added, in seconds, to the date the sender uses; taken says whether the device ends
    // up with a state to save.
    struct Case {
        const char* name;
        std::int64_t offset;
        bool other_tag;
        bool taken;
    };
    // Both limits are inclusive: from 120 s behind the device's clock to 60 s ahead of it.
    const Case cases[] = {
        {"60 s ahead", 60, false, true},     {"61 s ahead", 61, false, false},
        {"120 s behind", -120, false, true}, {"121 s behind", -121, false, false},
        {"another value", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiting fresh;
        auto tag = fresh.admitted.nonce;
        // One flipped bit makes this a delivery for some other exchange, though it is sealed to
        // the right device.
        if (c.other_tag) tag[0] ^= 1;
        // 50,000 bytes is more than one frame holds, so the message goes as a transfer with a
        // dated manifest.
        const auto message = delivery_message(50'000, tag, fresh.newcomer);
        const auto frames =
            must(join::Courier::send(fresh.admitted.channel, message, fresh.newcomer,
                                     kNow + c.offset, fx::group().secret(0), fresh.rng));
        // A refused manifest isn't an error: must passes for each frame, the steps just bring
        // nothing to save, and the device stays in state 8, still waiting.
        const auto step = must(fresh.hand(frames));
        EXPECT_EQ(std::holds_alternative<join::Save>(step), c.taken);
        EXPECT_EQ(fresh.j.device.joiner.state(), c.taken ? 9 : 8);
    }
}

TEST_F(Admitted, ATransferMustCarryWhatItsManifestNamed) {
    // The manifest passes the device's rules here, so the mismatch can only show when the whole
    // message has arrived.
    const auto message = delivery_message(50'000, admitted.nonce, newcomer);
    // The manifest names head 1 where the message names head 2.
    auto context = must(protocol::Unchecked::read(message)).context();
    // The head id starts right after the context's first byte. The tag behind it is left alone, so
    // the manifest still matches this exchange.
    std::ranges::copy(fx::group().heads[1].id, context.begin() + 1);
    const pieces::Route route{.kind = 15, .context = context, .detail = {}, .recipient = newcomer};
    // The transfer is built by hand because Courier::send takes no context of its own, so a test
    // couldn't give it one that disagrees with the message.
    const auto sending = must(pieces::Sending::create(true, route, message, rng.array<16>(), kNow,
                                                      fx::group().secret(0)));
    std::vector<crypto::Bytes> frames;
    // The frames are sealed in sending order through the admitted device's channel and are handed
    // over in the same order below.
    for (const auto& f : sending.frames()) frames.push_back(must(admitted.channel.seal(f)));
    auto& joiner = j.device.joiner;
    // Everything up to the last frame must be accepted, which pins the refusal to the point where
    // the message is complete.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        must(joiner.receive(frames[i], kNow, j.device.device.member, j.device.rng));
    EXPECT_EQ(error_of(joiner.receive(frames.back(), kNow, j.device.device.member, j.device.rng)),
              R"(Pairing("a transfer that isn't what its manifest named"))");
    // Unlike a refused manifest, a transfer that breaks its manifest's word ends the exchange.
    EXPECT_EQ(joiner.state(), 10);
}

TEST_F(Admitted, OtherFramesWhileWaiting) {
    struct Case {
        const char* name;
        crypto::Bytes plain;
        const char* error;
    };
    // A lone delivery tag is recognised as a delivery and fails as truncated, while an empty frame
    // or another kind is out of order.
    const Case cases[] = {
        {"empty", {}, kOutOfOrder},
        {"a setup again", join::join_message(join::JoinFrameKind::Setup, {}), kOutOfOrder},
        {"a delivery of nothing", {join::kDeliveryTag}, R"(Malformed("truncated"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiting fresh;
        // Sealing with the real channel makes the frame open properly, so the error comes from its
        // content.
        const auto frame = must(fresh.admitted.channel.seal(c.plain));
        EXPECT_EQ(error_of(fresh.hand({frame})), c.error);
        EXPECT_EQ(fresh.j.device.joiner.state(), 10);
    }
}

// The admitted device isn't in head 2: sealing refuses and nothing is sent.
TEST_F(Admitted, ABundleWithoutTheDeviceSendsNothing) {
    const auto bundle = must(relvo_core::delivery::Bundle::of(fx::member_at(3), fx::group_record(2),
                                                              fx::stored_packages(2)));
    // The count is taken before and after: a refusal that came after sealing a frame would have
    // moved it.
    const auto sent = admitted.channel.sent();
    EXPECT_EQ(error_of(admitted.deliver(bundle, kNow, fx::group().secret(0), rng)),
              R"(State("the newest head doesn't hold that device"))");
    EXPECT_EQ(admitted.channel.sent(), sent);
}

// ---- redelivery ----

// Device 4 as it waits for its delivery: admission confirmed, binding and
// setup saved.
saved::SavedState device_4_waiting() {
    const auto confirmed = fx::confirmation();
    auto admission = must(relvo_core::setup::admission_from_bytes(confirmed.transcript));
    // The epoch is copied out first, because admission is moved into the enrolment just below and
    // the setup record is read with this epoch at the end.
    const auto epoch = admission.parent_epoch;
    // hello_key is device 2's, the same device that delivers in the redelivery tests. The
    // challenge starts empty and is filled when the redelivery begins.
    saved::Enrolment enrolment{.admission = std::move(admission),
                               .hello_key = fx::group().key(2),
                               .kind = DeviceKind::Approver,
                               .recovery_descriptor = fx::group().devices[4].descriptor,
                               .binding = std::nullopt,
                               .setup = std::nullopt,
                               .challenge = std::nullopt};
    auto state = must(saved::SavedState::enrolling(std::move(enrolment), 500));
    // The state goes through the steps of a real enrolment, binding first and then setup, each
    // call returning the next state.
    state = must(state.bound(confirmed.binding));
    return must(state.set_up(must(relvo_core::setup::from_bytes(confirmed.setup, epoch))));
}

relvo_core::delivery::Bundle bundle_at(std::size_t length) {
    // length counts heads while the record and packages go by index, so bundle_at(3) ends at head
    // 2 and bundle_at(2) at head 1.
    return must(relvo_core::delivery::Bundle::of(
        fx::member_at(length), fx::group_record(length - 1), fx::stored_packages(int(length) - 1)));
}

// Device 4 asks device 2 for its state again.
struct Redelivery : ::testing::Test {
    // Declared first because both the joiner and the deliverer draw from it while they are
    // initialised.
    crypto::DeterministicRandom rng{23};
    const fx::Group& g = fx::group();
    join::Joiner joiner =
        must(join::Joiner::redeliver(join::Intro{.device_key = g.key(4),
                                                 .kind = DeviceKind::Approver,
                                                 .recovery = g.devices[4].descriptor,
                                                 .name = "Den Mac",
                                                 .capsule_key = std::nullopt},
                                     device_4_waiting(), rng));
    join::Deliverer deliverer =
        must(join::Deliverer::create(Code{CodeKind::Deliver, {}}, g.key(2), rng));

    join::Step receive(crypto::ByteView frame) {
        // Plays a device whose storage always works: each state the joiner wants saved is
        // confirmed by its revision until it returns a step of another kind.
        auto step = must(joiner.receive(frame, kNow, g.secret(4), rng));
        while (std::holds_alternative<join::Save>(step))
            step = must(joiner.saved(joiner.saved_state()->revision, g.secret(4)));
        return step;
    }
    // The device's channel key and delivery request.
    std::vector<crypto::Bytes> greeted() { return frames(receive(deliverer.hello())); }
    // Runs the exchange up to the request. The device answers the hello with two frames: its
    // channel key, which gives the deliverer no request yet, and then the request itself.
    join::Request request() {
        const auto answer = greeted();
        EXPECT_EQ(answer.size(), 2u);
        EXPECT_FALSE(must(deliverer.receive(answer[0])));
        auto r = must(deliverer.receive(answer[1]));
        if (!r) throw std::runtime_error("set-up failed: no request");
        return std::move(*r);
    }
};

TEST_F(Redelivery, TheRequestedStateMakesTheDeviceAMember) {
    auto req = request();
    EXPECT_EQ(req.device_key, g.key(4));
    EXPECT_EQ(deliverer.state(), 2);
    const auto& waiting = std::get<saved::Joining>(joiner.saved_state()->lifecycle);
    // The joiner keeps its challenge in its saved state and sends the same one in the request; the
    // delivery has to answer it.
    EXPECT_EQ(req.challenge, *waiting.enrolment.challenge);

    const auto sent = must(req.deliver(bundle_at(3), kNow, g.secret(2), rng));
    EXPECT_GT(sent.size(), 1u);  // head 2's history needs more than one piece
    join::Step last = join::Nothing{};
    // This calls the joiner directly and not through the fixture's receive, so the state to save
    // isn't confirmed before the test has looked at it.
    for (const auto& f : sent) last = must(joiner.receive(f, kNow, g.secret(4), rng));
    ASSERT_TRUE(std::holds_alternative<join::Save>(last));
    // The state is copied out before the save is confirmed; the check of the evidence below works
    // from this copy.
    const auto fenced = std::get<join::Save>(last).state;
    must(joiner.saved(fenced.revision, g.secret(4)));
    // State 10 is reached by finishing here: once the save is confirmed, the joiner has nothing
    // more to do.
    EXPECT_EQ(joiner.state(), 10);

    // The joiner only stores the evidence. Whether it makes the device a member is settled here,
    // from the saved state and the device's member and recovery keys.
    const auto verdict =
        must(ev::verify_delivery(fenced, g.secret(4), g.devices[4].recovery.view(), std::nullopt));
    ASSERT_EQ(verdict.kind, ev::DeliveryVerdict::Kind::Joined);
    EXPECT_EQ(verdict.state.membership()->newest, g.heads[2].id);
}

// The message is sealed by the right device to the right reader, but under the id of the first
// ceremony and not the challenge in the request.
TEST_F(Redelivery, TheCeremonyIsNoAnswerToAChallenge) {
    auto req = request();
    const auto confirmed = fx::confirmation();
    const auto message = must(relvo_core::delivery::seal(bundle_at(3), confirmed.ceremony_id,
                                                         g.key(4), g.secret(2), rng));
    const auto sent =
        must(join::Courier::send(req.channel, message, g.key(4), kNow, g.secret(2), rng));
    // The frames are passed over without an error, so a stale delivery can't end the wait for the
    // real one.
    for (const auto& f : sent)
        EXPECT_TRUE(
            std::holds_alternative<join::Nothing>(must(joiner.receive(f, kNow, g.secret(4), rng))));
    EXPECT_EQ(joiner.state(), 8);
}

TEST_F(Redelivery, ADeviceOutsideTheNewestHeadGetsNothing) {
    auto req = request();
    const auto sent = req.channel.sent();
    // This bundle ends at head 1, before the change that added device 4, so it holds nothing that
    // device could open its membership with.
    EXPECT_EQ(error_of(req.deliver(bundle_at(2), kNow, g.secret(2), rng)),
              R"(State("the newest head doesn't hold that device"))");
    EXPECT_EQ(req.channel.sent(), sent);
}

TEST(Deliverer, NeedsADeliverCode) {
    crypto::DeterministicRandom rng{3};
    // Codes for pairing and joining are refused at creation, before there is a hello to show.
    for (auto kind : {CodeKind::Pair, CodeKind::Join})
        EXPECT_EQ(error_of(join::Deliverer::create(Code{kind, {}}, fx::group().key(2), rng)),
                  R"(State("a deliver code, to deliver"))");
    const auto d =
        must(join::Deliverer::create(Code{CodeKind::Deliver, {}}, fx::group().key(2), rng));
    const auto& hello = d.hello();
    ASSERT_EQ(hello.size(), join::kHelloSize);
    // The hello holds the 33-byte channel key at bytes 2 to 34, then 32 zero bytes up to 66, then
    // the deliverer's member key from 67 on.
    EXPECT_TRUE(std::all_of(hello.begin() + 35, hello.begin() + 67, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(hello.begin() + 67, hello.end(), fx::group().key(2).begin()));
}

// A scripted waiting device: its channel and its request, bent as a case
// needs.
TEST(Deliverer, RefusesRequests) {
    const auto& g = fx::group();
    const auto challenge = crypto::ByteArray<32>{7};
    // Device 4 signs over the challenge, the deliverer's key and its own key, so a proof made for
    // another deliverer or device wouldn't fit.
    const auto proof_over = [&](const crypto::ByteArray<32>& c) {
        return must(g.secret(4).sign(
            *pelu_admission::enrollee::enrollee_auth_proof_signing_message(c, g.key(2), g.key(4))));
    };
    // The tail goes in without any check of its length, which lets the cases send 31 or 33 bytes
    // where 32 belong.
    const auto request = [&](crypto::ByteView proof, std::size_t tail) {
        relvo_core::wire::Writer w;
        w.u8(join::kDeliveryRequestTag).fixed(g.key(4)).bytes(proof);
        w.fixed(crypto::Bytes(tail, 7));
        return std::move(w).take();
    };
    auto other = challenge;
    other[5] = 1;
    struct Case {
        const char* name;
        crypto::Bytes plain;
        const char* error;
    };
    // Wrong lengths are reported as malformed and a proof that doesn't hold as a pairing error, so
    // the text shows which check refused the request.
    const Case cases[] = {
        {"31 bytes after the proof", request(proof_over(challenge), 31),
         R"(Malformed("truncated"))"},
        {"33 bytes after the proof", request(proof_over(challenge), 33),
         R"(Malformed("trailing bytes"))"},
        {"over another challenge", request(proof_over(other), 32),
         R"(Pairing("the joining device's auth proof doesn't hold"))"},
        {"33 bytes in all", crypto::Bytes(33, join::kDeliveryRequestTag),
         R"(Malformed("truncated"))"},
        {"another frame", join::join_message(join::JoinFrameKind::Binding, {}), kOutOfOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crypto::DeterministicRandom rng{41};
        // A refusal uses the deliverer up, so each case makes its own.
        auto d = must(join::Deliverer::create(Code{CodeKind::Deliver, {}}, g.key(2), rng));
        auto keys = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
        // The public key is read before the key pair is moved into the channel.
        const auto own = keys.public_key_bytes();
        // The script takes the joining side of the channel, using the deliverer's channel key from
        // bytes 2 to 34 of its hello.
        auto channel = must(relvo_core::channel::Channel::create(
            std::move(keys),
            must(relvo_core::channel::channel_key(crypto::ByteView(d.hello()).subspan(2, 33))),
            relvo_core::channel::Role::Joining));
        // The bare channel key is accepted but is no request; it only lets the deliverer open the
        // frames sealed next.
        EXPECT_FALSE(must(d.receive(join::join_message(join::JoinFrameKind::Hello, own))));
        EXPECT_EQ(error_of(d.receive(must(channel.seal(c.plain)))), c.error);
        // State 2 is also where a deliverer stands after a request it accepted, so the number
        // means that it is done, not that it succeeded.
        EXPECT_EQ(d.state(), 2);
        // After a refusal, even a request of the right length is out of order: a deliverer hears
        // one request and no second try.
        EXPECT_EQ(error_of(d.receive(must(channel.seal(request(proof_over(challenge), 32))))),
                  kOutOfOrder);
    }
}

TEST(Deliverer, RefusesChannelKeys) {
    crypto::DeterministicRandom rng{43};
    const Member m;
    const auto key_frame = join::join_message(join::JoinFrameKind::Hello, m.channel_key);
    auto off_curve = key_frame;
    // Filling starts at byte 3, past the two frame bytes and the key's prefix, so the length and
    // form stay right. An x of 32 bytes of 0xff is larger than the P-256 field prime and names no
    // point.
    std::fill(off_curve.begin() + 3, off_curve.end(), 0xff);
    // The frame has two leading bytes, so 34 bytes in all leave a key of 32. A whole hello fails
    // on the same length check, and the last case differs only in its kind.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"34 bytes", crypto::Bytes(key_frame.begin(), key_frame.end() - 1),
         R"(Pairing("a channel key must be 33 bytes"))"},
        {"a whole hello", m.hello(), R"(Pairing("a channel key must be 33 bytes"))"},
        {"off the curve", off_curve, R"(Pairing("a channel key isn't a P-256 point"))"},
        {"starting 01 02", join::join_message(join::JoinFrameKind::EnrolleeKey, m.channel_key),
         kOutOfOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d =
            must(join::Deliverer::create(Code{CodeKind::Deliver, {}}, fx::group().key(2), rng));
        EXPECT_EQ(error_of(d.receive(c.bytes)), c.error);
        // A refused channel key ends the deliverer just as a refused request does.
        EXPECT_EQ(d.state(), 2);
    }
}

}  // namespace
