#include "relvo_core/notice/notice.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/random.hpp"
#include "fixture_group.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::head::PublicHead;
using relvo_core::member::KeyBytes;
using relvo_core::member::MemberSecret;
using relvo_core::notice::Notice;
using relvo_core::notice::Notices;
using relvo_core::notice::Received;
using relvo_core::protocol::MessageKind;
using relvo_core::test::error_of;
using relvo_core::test::must;
namespace fixture = relvo_core::test::fixture;

const PublicHead& head_at(std::size_t h) {
    static const std::vector<PublicHead> heads = [] {
        std::vector<PublicHead> out;
        for (const auto& head : fixture::group().heads)
            out.push_back(must(PublicHead::certified(head.certificate)));
        return out;
    }();
    return heads.at(h);
}

// A group message of the kind for the head from the sender to the head's
// other members, holding the plaintext as it is.
crypto::Bytes seal(MessageKind kind, const PublicHead& head, const MemberSecret& sender,
                   crypto::ByteView plaintext, std::uint64_t seed = 1) {
    std::vector<KeyBytes> readers;
    for (const auto& m : head.members())
        if (m != sender.public_()) readers.push_back(m);
    crypto::DeterministicRandom rng(seed);
    return must(relvo_core::protocol::seal_within(
        relvo_core::protocol::make_context(kind, head.state_id(), {}), readers, plaintext, sender,
        relvo_core::notice::kMessageCap, rng));
}

// A notice signed by the secret for the body.
Notice notice_of(const MemberSecret& signer, crypto::ByteView body) {
    return Notice{must(relvo_core::signed_::SignedItem::sign(
        relvo_core::notice::kLabel, crypto::Bytes(body.begin(), body.end()), signer))};
}

// The device's own notices message at the head, as its outgoing() sends it.
crypto::Bytes own_message(std::size_t d, const PublicHead& head) {
    auto notices = must(Notices::create(head, fixture::device_secret(d)));
    crypto::DeterministicRandom rng(d + 100);
    auto out = must(notices.outgoing(fixture::device_secret(d), 5, rng));
    return out.at(0).message;
}

struct NoticesTest : ::testing::Test {
    const PublicHead& head = head_at(2);
    const PublicHead* heads[1] = {&head_at(2)};
    Notices notices = must(Notices::create(head_at(2), fixture::device_secret(0)));

    relvo_core::Result<Received> receive(crypto::ByteView message) {
        return notices.receive(message, heads, fixture::device_secret(0));
    }
};

TEST_F(NoticesTest, CompleteOnceEveryMembersNoticeIsHeld) {
    ASSERT_EQ(head.members().size(), 5u);
    EXPECT_FALSE(notices.complete());
    ASSERT_EQ(notices.held().size(), 1u);
    crypto::DeterministicRandom rng(9);
    must(notices.outgoing(fixture::device_secret(0), 10, rng));
    ASSERT_EQ(notices.sent(), 10u);

    const auto from1 = own_message(1, head);
    EXPECT_EQ(must(receive(from1)), Received::Stored);
    // The first message heard from a member sends the notices again.
    EXPECT_EQ(notices.sent(), std::nullopt);
    // A repeat is nothing new and keeps the first copy.
    const auto first = notices.held();
    EXPECT_EQ(must(receive(own_message(1, head))), Received::Nothing);
    EXPECT_EQ(notices.held(), first);

    for (std::size_t d : {2u, 3u}) EXPECT_EQ(must(receive(own_message(d, head))), Received::Stored);
    EXPECT_FALSE(notices.complete());
    EXPECT_EQ(must(receive(own_message(4, head))), Received::Stored);
    EXPECT_TRUE(notices.complete());

    // Held in ascending key order, each verifying against the head.
    const auto held = notices.held();
    ASSERT_EQ(held.size(), 5u);
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(held[k].item.signer, head.members()[k]);
        EXPECT_TRUE(held[k].verify(head));
    }
}

// Another head's messages are only told apart by kind; a notice inside a
// message of this head is checked against it.
TEST_F(NoticesTest, MessagesThatAreNotANoticeForThisHead) {
    const auto& older = head_at(1);
    EXPECT_EQ(must(receive(own_message(1, older))), Received::OtherHead);
    const auto id = head.state_id();
    EXPECT_EQ(must(receive(seal(MessageKind::Hello, older, fixture::device_secret(1), id))), Received::Nothing);
    EXPECT_EQ(must(receive(seal(MessageKind::Hello, head, fixture::device_secret(1), id))), Received::Nothing);

    const auto notice_bytes = [](const MemberSecret& signer, crypto::ByteView body) {
        return notice_of(signer, body).to_bytes();
    };
    auto trailing = notice_bytes(fixture::device_secret(1), id);
    trailing.push_back(0);
    const auto stranger = relvo_core::test::secret_of(77);
    const struct {
        const char* what;
        crypto::Bytes plaintext;
        const char* error;
    } cases[] = {
        {"a body naming another head", notice_bytes(fixture::device_secret(1), older.state_id()), "StaleState"},
        {"a body of 31 bytes", notice_bytes(fixture::device_secret(1), crypto::ByteView(id).first(31)),
         "Malformed(\"a notice's head\")"},
        {"a body of 33 bytes", notice_bytes(fixture::device_secret(1), crypto::Bytes(33, 1)),
         "Malformed(\"field too long\")"},
        {"a valid signature by a non-member", notice_bytes(stranger, id),
         "State(\"a notice from outside the head\")"},
        {"one trailing byte", trailing, "Malformed(\"trailing bytes\")"},
        {"a cut notice", crypto::Bytes(trailing.begin(), trailing.end() - 2),
         "Malformed(\"truncated\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(receive(seal(MessageKind::Notice, head, fixture::device_secret(1), c.plaintext))),
                  c.error)
            << c.what;
    }
    // None of them changed anything.
    EXPECT_EQ(notices.held().size(), 1u);
    EXPECT_TRUE(notices.heard().empty());

    // A notice whose signature is not over its own body.
    auto forged = notice_of(fixture::device_secret(1), id);
    forged.item.signature = notice_of(fixture::device_secret(1), older.state_id()).item.signature;
    EXPECT_EQ(error_of(forged.verify(head)), "State(\"a signature doesn't verify\")");
}

TEST_F(NoticesTest, OutgoingSealsEachNoticeOnce) {
    crypto::DeterministicRandom rng(3);
    const auto one = must(notices.outgoing(fixture::device_secret(0), 20, rng));
    const auto two = must(notices.outgoing(fixture::device_secret(0), 21, rng));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].message, two[0].message);
    EXPECT_EQ(one[0].head, head.state_id());
    EXPECT_EQ(notices.sent(), 21u);

    // A notice received in between adds its message; the own one stays.
    must(receive(own_message(3, head)));
    const auto three = must(notices.outgoing(fixture::device_secret(0), 22, rng));
    ASSERT_EQ(three.size(), 2u);
    EXPECT_TRUE(three[0].message == one[0].message || three[1].message == one[0].message);

    // What was sent opens for another member and holds the notice.
    Notices other = must(Notices::create(head, fixture::device_secret(2)));
    const PublicHead* mine[1] = {&head};
    for (const auto& out : three)
        EXPECT_EQ(must(other.receive(out.message, mine, fixture::device_secret(2))), Received::Stored);
    EXPECT_EQ(other.held().size(), 3u);
}

}  // namespace
