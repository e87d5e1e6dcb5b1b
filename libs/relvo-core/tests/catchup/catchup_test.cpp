// Catch-up between members: the asker's outstanding requests and the
// answering side's memory of what it answered, over the fixture group.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "crypto/random.hpp"
#include "delivery_fixture.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "saved_fixture.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
using relvo_core::catchup::Answerer;
using relvo_core::catchup::Delivers;
using relvo_core::catchup::Sync;
using relvo_core::catchup::Syncer;
using relvo_core::protocol::MessageKind;
using relvo_core::test::error_of;
using relvo_core::test::must;

// An answer is matched by message kind, the last head of the request's path and its nonce. Byte 0
// is the kind, bytes 1 to 32 the head and 33 to 64 the nonce, which is what the altered contexts
// below rely on.
relvo_core::protocol::Context answer_context(const Sync& sync) {
    return relvo_core::protocol::make_context(MessageKind::CatchUpAnswer, sync.path.back(),
                                              sync.nonce);
}

// An identity whose signer is away.
struct CantSign final : relvo_core::member::Identity {
    // The key is a real one, the same as the working secret's in the test below, so a request
    // fails only at signing.
    relvo_core::member::KeyBytes public_key() const override {
        return relvo_core::test::secret_of(3).public_();
    }
    relvo_core::Result<crypto::Bytes> sign(crypto::ByteView) const override {
        return relvo_core::fail(relvo_core::Error::busy());
    }
    relvo_core::Result<crypto::SecretArray<32>> ecdh(
        const crypto::p256::PublicKey&) const override {
        return relvo_core::fail(relvo_core::Error::busy());
    }
};

TEST(Syncer, KeepsFourRequestsForTenMinutes) {
    const auto m = relvo_core::test::plain_member();
    const auto secret = relvo_core::test::secret_of(3);
    crypto::DeterministicRandom rng(1);
    Syncer syncer;
    EXPECT_FALSE(syncer.last_sync());

    const auto first = must(syncer.sync(m, secret, 1000, rng));
    EXPECT_EQ(first.path, m.path());
    EXPECT_FALSE(first.lacks_move);
    EXPECT_EQ(syncer.last_sync(), 1000u);

    // A request made at 1000 is good for 600 seconds: 1599 still matches, and 1600 is the first
    // second that doesn't. Matching doesn't use the request up, as the second lookup at 1599 still
    // finds it.
    EXPECT_EQ(syncer.answered_by(answer_context(first), 1599), first);
    EXPECT_EQ(syncer.answered_until(answer_context(first), 1599), 1600u);
    EXPECT_EQ(syncer.answered_by(answer_context(first), 1600), std::nullopt);
    EXPECT_EQ(syncer.answered_until(answer_context(first), 1600), std::nullopt);
    // `outstanding()` takes no time, so it was a lookup at 1600 that dropped the expired request.
    EXPECT_TRUE(syncer.outstanding().empty());

    // Four kept; a fifth pushes the oldest out.
    std::vector<Sync> sent;
    for (std::uint64_t t = 2000; t < 2005; ++t)
        sent.push_back(must(syncer.sync(m, secret, t, rng)));
    EXPECT_EQ(syncer.outstanding().size(), 4u);
    // The first of the five is only 5 seconds old here, so it is gone because of the limit of four
    // and not its age.
    EXPECT_EQ(syncer.answered_by(answer_context(sent[0]), 2005), std::nullopt);
    EXPECT_EQ(syncer.answered_by(answer_context(sent[1]), 2005), sent[1]);
    EXPECT_EQ(syncer.answered_by(answer_context(sent[4]), 2005), sent[4]);
    // Another kind, another nonce or another head answers nothing.
    auto other = answer_context(sent[4]);
    other[0] = static_cast<std::uint8_t>(MessageKind::Delivery);
    EXPECT_EQ(syncer.answered_by(other, 2005), std::nullopt);
    other = answer_context(sent[4]);
    other[64] ^= 1;
    EXPECT_EQ(syncer.answered_by(other, 2005), std::nullopt);
    other = answer_context(sent[4]);
    other[1] ^= 1;
    EXPECT_EQ(syncer.answered_by(other, 2005), std::nullopt);

    // A request that can't be made leaves the syncer as it was.
    EXPECT_EQ(error_of(syncer.sync(m, CantSign{}, 2010, rng)), "Busy");
    // Signing failed, so nothing was added, the oldest request wasn't pushed out, and the last
    // sync time stays at 2004 instead of 2010.
    EXPECT_EQ(syncer.outstanding().size(), 4u);
    EXPECT_EQ(syncer.last_sync(), 2004u);

    // The flag follows from the membership: with the rollback entry of one of its rooms cleared,
    // the new request says it lacks a move. The unchanged member gave false above.
    auto lacking = m;
    lacking.rollback = lacking.rollback.with(m.rooms.ids()[1], std::nullopt);
    EXPECT_TRUE(must(Sync::create(lacking, secret, rng)).lacks_move);
}

// Device 0 answers, holding heads 0 to 2. The head, record and packages all belong to head 2 and
// must agree with the membership's newest head. The answerer lives as long as one test, so its
// memory carries over between the calls of that test.
struct Answering : ::testing::Test {
    const fx::Group& g = fx::group();
    relvo_core::saved::Membership member = fx::member_at(3);
    relvo_core::head::PublicHead head =
        must(relvo_core::head::PublicHead::certified(g.heads[2].certificate));
    crypto::Bytes record = fx::group_record(2);
    std::vector<crypto::Bytes> packages = fx::stored_packages(2);
    crypto::DeterministicRandom rng{5};
    Answerer answerer;

    Delivers delivers() const { return {head, record, packages}; }

    // Each call draws a new nonce from the shared generator, so two asks with the same device and
    // path are still different requests.
    Sync ask(std::size_t device, std::vector<relvo_core::history::HeadId> path) {
        return must(Sync::for_path(std::move(path), false, g.secret(device), rng));
    }
    // An error fails the test through `must`, while an empty optional means the answerer chose to
    // stay silent. Passing `m` swaps only the membership; the delivered head stays at head 2.
    std::optional<crypto::Bytes> answer(const Sync& sync, std::uint64_t now,
                                        const relvo_core::saved::Membership* m = nullptr) {
        return must(answerer.answer(sync, m ? *m : member, delivers(), g.secret(0), now, rng));
    }
};

// The answer opens for the asker alone, names its request, and carries the
// history from the newest head of its path the answerer can reach.
TEST_F(Answering, AnswersFromTheNewestHeadItCanReach) {
    const auto unknown = relvo_core::test::fill32(0xee);
    // Paths run from older to newer, so the unknown head is the asker's newest. The answerer has
    // to step back to head 0.
    const Sync sync = ask(1, {g.heads[0].id, unknown});
    const auto sealed = answer(sync, 100);
    ASSERT_TRUE(sealed);

    const auto message = must(relvo_core::protocol::Unchecked::read(*sealed));
    // The context names the unknown head, the last of the path, although the history starts at
    // head 0. Otherwise the asker couldn't match the answer to its request.
    EXPECT_EQ(message.context(), answer_context(sync));
    EXPECT_EQ(message.readers(), std::vector{g.key(1)});
    EXPECT_TRUE(message.check_from(head.members()));
    const auto plain = must(relvo_core::protocol::open_envelope(message.envelope(), g.secret(1)));
    const auto digest = sync.digest();
    // The sealed text is the request's 32-byte digest followed by the bundle, hence the
    // `subspan(32)` below.
    ASSERT_GT(plain.view().size(), 32u);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), plain.view().begin()));
    const auto bundle = must(relvo_core::delivery::Bundle::from_bytes(plain.view().subspan(32)));
    EXPECT_EQ(bundle.history.anchor(), g.heads[0].id);
    // From the anchor at head 0 the history needs the certificates of heads 1 and 2.
    EXPECT_EQ(bundle.history.certificates().size(), 2u);
    EXPECT_EQ(bundle.record, record);
    EXPECT_EQ(bundle.packages.size(), packages.size());
    // Device 2 belongs to the group too, but the envelope was sealed to the asker only.
    EXPECT_FALSE(relvo_core::protocol::open_envelope(message.envelope(), g.secret(2)));

    // A path that ends at a head it holds gets a history of what follows.
    const auto from_head1 = answer(ask(2, {g.heads[1].id}), 100);
    ASSERT_TRUE(from_head1);
    const auto plain1 = must(relvo_core::protocol::open_envelope(
        must(relvo_core::protocol::Unchecked::read(*from_head1)).envelope(), g.secret(2)));
    EXPECT_EQ(must(relvo_core::delivery::Bundle::from_bytes(plain1.view().subspan(32)))
                  .history.certificates()
                  .size(),
              1u);
}

TEST_F(Answering, OneAnswerPerAskerInThirtySecondsAndTheSameBytesAgain) {
    const Sync sync = ask(1, {g.heads[1].id});
    const auto first = answer(sync, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(answer(sync, 1029), std::nullopt);
    // 1030 is exactly 30 seconds after the first answer. The bytes equal the first ones although
    // the generator is shared and sealing anew would draw from it: the answer is kept and sent
    // again.
    EXPECT_EQ(answer(sync, 1030), first);
    // Another asker isn't held back.
    EXPECT_TRUE(answer(ask(2, {g.heads[1].id}), 1031));

    // Five requests of one asker, 30 s apart: the oldest's bytes are let go
    // of, and it is never answered anew.
    std::vector<Sync> asked{sync};
    // The new requests fall at 1060, 1090, 1120 and 1150, the first of them 30 seconds after the
    // repeat at 1030, so the limit per asker stops none of them.
    for (std::uint64_t k = 1; k < 5; ++k) {
        asked.push_back(ask(1, {g.heads[1].id}));
        EXPECT_TRUE(answer(asked.back(), 1030 + 30 * k)) << k;
    }
    const auto& remembered = answerer.askers().at(g.key(1)).answers;
    ASSERT_EQ(remembered.size(), 5u);
    // The entry outlives its bytes. Keeping it lets the answerer recognize the request and stay
    // silent instead of sealing a second, different answer.
    EXPECT_FALSE(remembered.front().sealed);
    // 50 seconds have passed since the answer at 1150, so this silence comes from the dropped
    // bytes and not from the 30-second limit.
    EXPECT_EQ(answer(asked[0], 1200), std::nullopt);
    EXPECT_TRUE(answer(asked[1], 1230));
    // Once remembered answers expire the request is new again.
    EXPECT_TRUE(answer(asked[0], 1000 + 600));
}

TEST_F(Answering, NoAnswer) {
    auto forked = member;
    forked.fork =
        relvo_core::forks::Fork{g.heads[1].id, g.heads[2].id, relvo_core::test::fill32(1)};
    auto lagging = fx::member_at(3);
    // The list still runs to head 2 while the active head is head 1, so this member hasn't caught
    // up itself.
    lagging.active = g.heads[1].id;
    const auto stranger = relvo_core::test::secret_of(77);
    // The signature is good and head 1 is reachable; only the asker's key is outside the group.
    const Sync from_stranger = must(Sync::for_path({g.heads[1].id}, false, stranger, rng));

    // Each call breaks one condition and leaves the rest in order. They share one answerer and one
    // time.
    EXPECT_EQ(answer(ask(0, {g.heads[1].id}), 100), std::nullopt) << "its own request";
    EXPECT_EQ(answer(from_stranger, 100), std::nullopt) << "not a member";
    EXPECT_EQ(answer(ask(1, {g.heads[1].id}), 100, &forked), std::nullopt) << "forked";
    EXPECT_EQ(answer(ask(1, {g.heads[1].id}), 100, &lagging), std::nullopt) << "lagging";
    EXPECT_EQ(answer(ask(1, {relvo_core::test::fill32(2)}), 100), std::nullopt)
        << "nothing it can reach";
    // Device 4 joined at head 2: not a member of the head passed here.
    const auto head1 = must(relvo_core::head::PublicHead::certified(g.heads[1].certificate));
    EXPECT_EQ(must(answerer.answer(ask(4, {g.heads[1].id}), member, {head1, record, packages},
                                   g.secret(0), 100, rng)),
              std::nullopt)
        << "not at the head passed";
    // A refusal leaves no trace of the asker. Device 1 asks three times at 100, so a remembered
    // request would let the 30-second limit, not the condition under test, explain the later
    // silences.
    EXPECT_TRUE(answerer.askers().empty());
}

}  // namespace
