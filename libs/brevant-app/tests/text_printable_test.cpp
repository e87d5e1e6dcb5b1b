// The app's one display mapping for text another party chose: what it
// shows as U+FFFD, what it keeps, and that it can be applied twice.
#include "brevant_app/text/printable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brevant_app::text {
namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

TEST(Printable, ShowsControlsSeparatorsMarksAndIgnorablesAsReplacement) {
    const char32_t marked[] = {
        // Controls and bidirectional marks.
        0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x1f, 0x7f, 0x80, 0x85, 0x9f, 0x061c, 0x200e, 0x200f, 0x202a, 0x202b,
        0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069,
        // The line and the paragraph separator.
        0x2028, 0x2029,
        // Format characters: soft hyphen, zero-width space, non-joiner and
        // joiner, word joiner, byte order mark, and the rarer ones at the
        // edges of their runs.
        0x00ad, 0x200b, 0x200c, 0x200d, 0x2060, 0x2064, 0x206a, 0x206f, 0xfeff, 0x0600, 0x0605, 0x06dd, 0x070f,
        0x0890, 0x08e2, 0x180e, 0xfff9, 0xfffb, 0x110bd, 0x13430, 0x1343f, 0x1bca3, 0x1d173, 0x1d17a, 0xe0001,
        0xe0020, 0xe007f,
        // Default-ignorable code points that aren't format characters: the
        // grapheme joiner, the Hangul fillers (which draw blank room), the
        // Khmer inherent vowels, the variation selectors, and the reserved
        // ones (U+2065, U+FFF0 to U+FFF8, U+E0000 to U+E0FFF).
        0x034f, 0x115f, 0x1160, 0x3164, 0xffa0, 0x17b4, 0x17b5, 0x180b, 0x180d, 0x180f, 0xfe00, 0xfe0f, 0x2065,
        0xfff0, 0xfff8, 0xe0000, 0xe0002, 0xe0080, 0xe00ff, 0xe0100, 0xe01ef, 0xe01f0, 0xe0fff,
        // What the app's fonts draw as nothing: the braille blank and the
        // object replacement character.
        0x2800, 0xfffc};
    // Spaces, letters, marks beside the runs, unassigned points, emoji.
    const char32_t kept[] = {0x20,   0x7e,   0xa0,   0xe9,   0x2000, 0x200a, 0x2010,  0x2027, 0x202f,
                             0x2070, 0x27ff, 0x2801, 0xfffd, 0x0606, 0x1f600, 0x034e, 0x1161, 0x115e, 0x3163,
                             0x3165, 0xffa1, 0x17b3, 0x17b6, 0x180a, 0x1810, 0xfdff, 0xfe10, 0xfefe,
                             0xffef, 0xe000, 0xe1000};
    for (char32_t c : marked) {
        EXPECT_EQ(printable("a" + utf8(c) + "b"), "a\uFFFDb") << std::hex << std::uint32_t(c);
        EXPECT_TRUE(unprintable(c)) << std::hex << std::uint32_t(c);
    }
    for (char32_t c : kept) {
        const std::string s = "a" + utf8(c) + "b";
        EXPECT_EQ(printable(s), s) << std::hex << std::uint32_t(c);
    }
    // The forged names: each separator and invisible character shows.
    EXPECT_EQ(printable("Pat's iPhone\u2028It can: approve requests"), "Pat's iPhone\uFFFDIt can: approve requests");
    EXPECT_EQ(printable("Pat's\u200B iPhone\u2060\uFEFF\u00AD"), "Pat's\uFFFD iPhone\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(printable("evil\u202Egnp.sh"), "evil\uFFFDgnp.sh");
    EXPECT_EQ(printable("Pat's iPhone\uFFFC"), "Pat's iPhone\uFFFD");
    // Bytes that aren't UTF-8 show as U+FFFD too, never as raw bytes.
    EXPECT_EQ(printable(std::string("a\xff" "b")), "a\uFFFDb");
    EXPECT_EQ(printable(std::string("a\xed\xa0\x80" "b")).find("\xed"), std::string::npos);
    EXPECT_EQ(printable(""), "");
    // Applied twice it changes nothing more.
    for (const std::string s : {"Pat's\u200B iPhone\u2028x", "a\xff\xfe" "b", "\U000E0100\u3164"})
        EXPECT_EQ(printable(printable(s)), printable(s));
}

}  // namespace
// Each colour emoji costs a decode at every layout: the first 8 of a text
// stay, each one after shows as U+FFFD, whatever stands between them; and
// the result maps to itself.
TEST(Printable, KeepsOnlyTheFirstEmojiOfAText) {
    const std::string R = "\uFFFD";
    const std::string eight = "a😀☀b👍🇫🇷✅🀄🧑";
    EXPECT_EQ(printable(eight), eight);
    EXPECT_EQ(printable(eight + "x😀 ☀"), eight + "x" + R + " " + R);
    const std::string family = "👨\u200D👩\u200D👧\u200D👦";
    EXPECT_EQ(printable(family + family + family),
              "👨" + R + "👩" + R + "👧" + R + "👦" + "👨" + R + "👩" + R + "👧" + R + "👦" + R + R + R + R + R + R + R);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "😀";
    const std::string shown = printable(many);
    EXPECT_EQ(shown.substr(0, 32), std::string(many, 0, 32));
    EXPECT_EQ(shown.size(), 32 + 992 * 3);
    EXPECT_EQ(printable(shown), shown);
}

}  // namespace brevant_app::text
