/*
 * Checks the app's frame writer and reader against each other, against fixed bytes, and against
 * the helper's own reader. A frame is one kind byte followed by its parts, each behind a four-byte
 * length with the high byte first. Reading has to use up the input exactly, and writing gives no
 * frame once the total would pass the helper's limit.
 */
#include "brevant_app/helper/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::helper::frames {
namespace {

// Throws on text that is not hex, so a mistyped literal fails the test instead of passing as empty
// input.
crypto::Bytes hex(std::string_view h) { return crypto::from_hex(h).value(); }

// The second case shows the layout: kind 1a, length 2 with 6162, then length 0 for an empty part.
// An empty part still takes its four bytes, which tells it from no part at all.
TEST(Frames, WriteAndReadBack) {
    const crypto::Bytes ab = hex("6162");
    struct Case {
        std::uint8_t kind;
        std::vector<crypto::Bytes> parts;
        std::string bytes;
    } cases[] = {
        {0x10, {}, "10"},
        {0x1A, {ab, {}}, "1a" "00000002" "6162" "00000000"},
        {0x91, {{}}, "91" "00000000"},
    };
    for (const auto& c : cases) {
        std::vector<crypto::ByteView> views(c.parts.begin(), c.parts.end());
        const auto written = frame(c.kind, views);
        ASSERT_TRUE(written) << c.bytes;
        EXPECT_EQ(crypto::to_hex(*written), c.bytes);
        const auto back = read(*written);
        ASSERT_TRUE(back) << c.bytes;
        EXPECT_EQ(back->kind, c.kind);
        ASSERT_EQ(back->parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i)
            EXPECT_EQ(crypto::Bytes(back->parts[i].begin(), back->parts[i].end()), c.parts[i]);
    }
}

TEST(Frames, MalformedInputs) {
    // In turn: no kind byte; one, two and three bytes of a length; a length of 3 with two bytes
    // behind it; the largest length with three bytes behind it; and a stray byte after a complete
    // part.
    for (const auto* h : {"", "1000", "100000", "10000000", "10" "00000003" "6162", "10" "ffffffff" "616263",
                          "10" "00000001" "61" "00"}) {
        EXPECT_EQ(read(hex(h)), std::unexpected(Malformed{})) << h;
    }
}

// What the app writes, the helper reads: every command the panel takes, in
// the shapes the app sends them.
TEST(Frames, TheHelperReadsWhatTheAppWrites) {
    namespace panel = relvo_mac::panel;
    const crypto::Bytes receipt(33, 7), signature(71, 0x30), key(33, 2), arming_key(65, 4), ticket(16, 9);
    const crypto::Bytes name = {'M', 'a', 'c'}, none;
    const std::vector<std::pair<std::uint8_t, std::vector<crypto::Bytes>>> frames = {
        {panel::kHello, {}},
        {panel::kApprove, {receipt, signature}},
        {panel::kDecline, {receipt}},
        {panel::kChoose, {key, key}},
        {panel::kRename, {key, name}},
        {panel::kPair, {name}},
        {panel::kArm, {arming_key}},
        {panel::kArming, {ticket, none, signature}},
        {panel::kRekey, {crypto::Bytes(32, 1), arming_key}},
    };
    for (const auto& [kind, parts] : frames) {
        std::vector<crypto::ByteView> views(parts.begin(), parts.end());
        const auto written = frame(kind, views);
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)[0], kind);
        const auto fields = relvo_mac::frames::fields(*written);
        ASSERT_TRUE(fields) << int(kind);
        ASSERT_EQ(fields->size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(crypto::Bytes((*fields)[i].begin(), (*fields)[i].end()), parts[i]);
    }
}

// The helper takes no body above 1 MiB, so the app builds none.
TEST(Frames, NoFrameAboveTheHelpersLimit) {
    // The kind takes 1 byte and the part's length 4, so 1048576 - 5 = 1048571 bytes of content
    // fill the limit exactly.
    const crypto::Bytes exactly(relvo_mac::frames::kMaxBody - 1 - 4, 0xAB);
    const crypto::ByteView one[] = {exactly};
    const auto largest = frame(0x31, one);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), std::size_t{1} << 20);

    const crypto::Bytes over(exactly.size() + 1, 0xAB);
    const crypto::ByteView too_big[] = {over};
    EXPECT_FALSE(frame(0x31, too_big));
    // Many small parts that add up past it, too.
    const crypto::Bytes small(1000, 1);
    // Each part costs 1004 bytes, so the frame would be 1 + 1100 * 1004 = 1104401 bytes, though no
    // part is near the limit by itself.
    std::vector<crypto::ByteView> many(1100, small);
    EXPECT_FALSE(frame(0x31, many));
}

}  // namespace
}  // namespace brevant_app::helper::frames
