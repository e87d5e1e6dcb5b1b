// The catch-up request: its body and frame, reading a received frame, its
// digest and saved context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "hand_made.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::catchup::Asked;
using relvo_core::catchup::HeadId;
using relvo_core::catchup::Sync;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::must;

// Gives n distinct ids, the k-th filled with the byte k + 1. There is no upper bound here, so
// `path_of(11)` yields a path one longer than a sync accepts.
std::vector<HeadId> path_of(std::size_t n) {
    std::vector<HeadId> path;
    for (std::size_t k = 0; k < n; ++k) path.push_back(fill32(static_cast<std::uint8_t>(k + 1)));
    return path;
}

// The seed is fixed, so two calls with the same arguments use the same nonce. Cases can then take
// fresh copies of one frame and alter each separately.
Sync sync_of(std::size_t n, bool lacks_move = false) {
    static const auto secret = relvo_core::test::secret_of(41);
    crypto::DeterministicRandom rng(7);
    return must(Sync::for_path(path_of(n), lacks_move, secret, rng));
}

// A frame holding the body as given, signed as a sync would be.
crypto::Bytes frame_of(crypto::Bytes body) {
    // Nothing checks the body before it is signed, so a badly formed body still carries a good
    // signature. That lets `Sync::read` get past the signature check and refuse the body itself.
    static const auto secret = relvo_core::test::secret_of(41);
    const auto item =
        must(relvo_core::signed_::SignedItem::sign("relvo.v1.sync", std::move(body), secret));
    crypto::Bytes frame{0x53};
    const auto bytes = item.to_bytes();
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return frame;
}

TEST(Sync, BodyFrameDigestAndContext) {
    // The body is a count byte, 32 bytes per path id, a 32-byte nonce and a flag byte: 1 + 32 + 32
    // + 1 = 66 for one id. The flag comes last and is 1 when a move is lacking.
    const Sync one = sync_of(1, true);
    EXPECT_EQ(one.item.body.size(), 66u);
    EXPECT_EQ(one.item.body.back(), 1);
    const Sync ten = sync_of(10);
    // Ten ids are the longest path allowed: 1 + 320 + 32 + 1 = 354, the largest body a sync can
    // have.
    EXPECT_EQ(ten.item.body.size(), 354u);
    EXPECT_LE(ten.frame().size(), relvo_core::catchup::kMaxFrameSize);

    const auto read = Sync::read(ten.frame());
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, ten);
    const auto frame = ten.frame();
    // The digest covers the signed item alone, without the frame's leading 0x53.
    EXPECT_EQ(ten.digest(), crypto::sha256(crypto::ByteView(frame).subspan(1)));

    const auto context = ten.context();
    EXPECT_EQ(context.size(), relvo_core::catchup::kMaxContextSize);
    const auto asked = Asked::from_context(context);
    ASSERT_TRUE(asked) << error_of(asked);
    EXPECT_EQ(*asked, (Asked{ten.path, ten.nonce, ten.digest()}));

    crypto::DeterministicRandom rng(1);
    const auto secret = relvo_core::test::secret_of(41);
    // Both ends of the range are refused when the sync is made: eleven ids is one too many, and an
    // empty path names no head.
    EXPECT_EQ(error_of(Sync::for_path(path_of(11), false, secret, rng)),
              "State(\"a path a sync can't name\")");
    EXPECT_EQ(error_of(Sync::for_path({}, false, secret, rng)),
              "State(\"a path a sync can't name\")");
}

TEST(Sync, ReadingRefusals) {
    // The count byte and the number of ids are set apart so they can disagree. A negative flag
    // leaves the flag byte out, and `extra` adds zero bytes inside the signed body.
    const auto body = [](std::uint8_t count, std::size_t ids, int flag, std::size_t extra = 0) {
        crypto::Bytes b{count};
        b.resize(1 + 32 * ids + 32, 0x11);
        if (flag >= 0) b.push_back(static_cast<std::uint8_t>(flag));
        b.resize(b.size() + extra, 0);
        return b;
    };
    auto trailing = sync_of(2).frame();
    trailing.push_back(0);
    auto other_first = sync_of(2).frame();
    other_first[0] = 0x54;
    auto tampered = sync_of(2).frame();
    // Skips the frame byte and the 33 + 4 bytes ahead of the body; body index 0 is the count, so
    // index 2 lies in the first id. The body still parses, which leaves only the signature to
    // refuse it.
    tampered[1 + 33 + 4 + 2] ^= 1;  // a path byte, after signing

    struct Case {
        const char* what;
        crypto::Bytes frame;
        std::string expected;
    };
    // The count 11 case carries ten ids to stay at 354 bytes; with eleven it would be 386 and fail
    // as too long before its count was looked at. The 355-byte body is one over the cap.
    const std::vector<Case> cases = {
        {"empty", {}, "Malformed(\"not a sync\")"},
        {"another first byte", other_first, "Malformed(\"not a sync\")"},
        {"a byte after the item", trailing, "Malformed(\"trailing bytes\")"},
        {"only the first byte", {0x53}, "Malformed(\"truncated\")"},
        {"a body over the cap", frame_of(crypto::Bytes(355, 1)), "Malformed(\"field too long\")"},
        {"a signature that doesn't verify", tampered, "State(\"a signature doesn't verify\")"},
        {"an empty body", frame_of({}), "Malformed(\"truncated\")"},
        {"count 0", frame_of(body(0, 0, 0)), "Malformed(\"a sync's path\")"},
        {"count 11", frame_of(body(11, 10, 0)), "Malformed(\"a sync's path\")"},
        {"a short path", frame_of(body(3, 1, -1)), "Malformed(\"truncated\")"},
        {"no flag", frame_of(body(1, 1, -1)), "Malformed(\"truncated\")"},
        {"flag 2", frame_of(body(1, 1, 2)), "Malformed(\"a sync's flag\")"},
        {"a byte after the flag", frame_of(body(1, 1, 0, 1)), "Malformed(\"trailing bytes\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Sync::read(c.frame)), c.expected) << c.what;
    // The same helper with a valid flag reads well, so the refusals above come from what each case
    // changed.
    EXPECT_TRUE(Sync::read(frame_of(body(1, 1, 1))));
}

TEST(Sync, SavedContextRefusals) {
    auto context = sync_of(2).context();
    struct Case {
        const char* what;
        crypto::Bytes bytes;
        std::string expected;
    };
    auto trailing = context;
    trailing.push_back(0);
    auto zero = context;
    zero[0] = 0;
    auto eleven = context;
    eleven[0] = 11;
    // The case built from `end() - 1` drops just the digest's last byte, so even one missing byte
    // counts as truncated. The count is judged before the ids are read: 11 over two ids is a path
    // error, not a truncation.
    const std::vector<Case> cases = {
        {"empty", {}, "Malformed(\"truncated\")"},
        {"count 0", zero, "Malformed(\"a saved sync's path\")"},
        {"count 11", eleven, "Malformed(\"a saved sync's path\")"},
        {"no digest", crypto::Bytes(context.begin(), context.end() - 1),
         "Malformed(\"truncated\")"},
        {"a byte after the digest", trailing, "Malformed(\"trailing bytes\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(Asked::from_context(c.bytes)), c.expected) << c.what;
}

}  // namespace
