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
// Each picture the colour emoji font draws costs a decode at every layout:
// the first 8 of a text stay, whatever stands between them, and each one
// after shows as one U+FFFD. A picture is what the font draws as one, kept
// or cut whole: a flag, a base with its skin tone, a keycap, a character
// with U+FE0F, a tag sequence.
TEST(Printable, KeepsTheFirstEightPicturesOfATextAndCutsOnlyBetweenThem) {
    const std::string R = "\uFFFD";
    const std::string seven = "a😀⌚b🀄🧑\u2614c🦄🏻";
    ASSERT_EQ(printable(seven + "😀"), seven + "😀");
    ASSERT_EQ(printable(seven + "😀😀"), seven + "😀" + R);
    struct Case {
        std::string picture;
        // As it shows when kept (the mapping's other rules apply).
        std::string kept;
    };
    const Case cases[] = {
        {"😀", "😀"},
        // A flag.
        {"🇫🇷", "🇫🇷"},
        // A base with its skin tone, of either presentation; a tone alone.
        {"👍🏽", "👍🏽"},
        {"☝🏻", "☝🏻"},
        {"🏻", "🏻"},
        // Keycaps, fully qualified or not; the keycap mark on its own.
        {"1\uFE0F\u20E3", "1" + R + "\u20E3"},
        {"#\u20E3", "#\u20E3"},
        {"*\uFE0F", "*" + R},
        {"\u20E3", "\u20E3"},
        // Text presentation made emoji by U+FE0F.
        {"\u2714\uFE0F", "\u2714" + R},
        {"\u263A\uFE0F", "\u263A" + R},
        // England's flag: a tag sequence.
        {"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", "🏴" + R + R + R + R + R + R},
        // Emoji of text presentation that no text face of the app draws:
        // they fall back to the colour font.
        {"\U0001F321", "\U0001F321"},
        {"\u26F0", "\u26F0"},
        {"\u23ED", "\u23ED"},
        // The colour font's private-use glyphs.
        {"\U000FE4E5", "\U000FE4E5"},
    };
    for (const auto& c : cases) {
        // The eighth stays whole; the ninth shows as one U+FFFD, whatever
        // follows it.
        EXPECT_EQ(printable(seven + c.picture), seven + c.kept) << c.picture;
        const std::string cut = printable(seven + "😀" + c.picture + "z");
        EXPECT_EQ(cut, seven + "😀" + R + "z") << c.picture;
        EXPECT_EQ(printable(cut), cut) << c.picture;
        EXPECT_EQ(printable(printable(seven + c.picture)), printable(seven + c.picture)) << c.picture;
    }
    // Three regional indicators: paired from the start of their run, the
    // flag is one picture and the one left another.
    EXPECT_EQ(printable(seven + "🇫🇷🇩"), seven + "🇫🇷" + R);
    // A family of four joined: the mapping shows each joiner, so the font
    // draws four pictures.
    const std::string family = "👨\u200D👩\u200D👧\u200D👦";
    const std::string family_shown = "👨" + R + "👩" + R + "👧" + R + "👦";
    EXPECT_EQ(printable(family + family + family),
              family_shown + family_shown + R + R + R + R + R + R + R);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "🇫🇷";
    const std::string shown = printable(many);
    EXPECT_EQ(shown.substr(0, 64), std::string(many, 0, 64));
    EXPECT_EQ(shown.size(), 64 + 992 * 3);
    EXPECT_EQ(printable(shown), shown);
}

// What a text face draws costs no decode and is never cut, however much of
// it there is: symbols and emoji of text presentation that the app's text
// faces have (✓ ★ ➜ ☺ ✔ ❤ © ™), digits, # and *, each alone.
TEST(Printable, CountsNothingATextFaceDraws) {
    const std::string eight = "😀😀😀😀😀😀😀😀";
    for (const std::string text : {"\u2713", "\u2605", "\u279C", "\u263A", "\u2714", "\u2764", "\u00A9",
                                   "\u2122", "\u2600", "\u2708", "1", "#", "*"}) {
        std::string many = eight;
        for (int i = 0; i < 500; ++i) many += text;
        EXPECT_EQ(printable(many), many) << text;
    }
}

}  // namespace brevant_app::text
