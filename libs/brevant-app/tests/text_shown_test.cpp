// The display text: made only through the mapping, each outside value in
// its own isolate, a confirmation's reason read back with its isolates and
// nothing else kept, and another program's lines kept as lines.
#include "brevant_app/text/shown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brevant_app::text {
namespace {

// Left-to-right isolate, its end, U+FFFD.
const std::string I = "\u2066", P = "\u2069", R = "\uFFFD";

TEST(Shown, FieldsAndPathComponentsEachLaidOutOnTheirOwn) {
    EXPECT_EQ(Shown("Brevant").utf8(), "Brevant");
    EXPECT_EQ(shown("Pat's\u200B iPhone\u202E").utf8(), "Pat's" + R + " iPhone" + R);
    EXPECT_EQ(field("Pat's iPhone").utf8(), I + "Pat's iPhone" + P);
    // The mapping first: a name's own isolate characters show.
    EXPECT_EQ(field("a\u2066b\u2069").utf8(), I + "a" + R + "b" + R + P);
    // Each component apart, the slashes outside; a digit run in its own.
    EXPECT_EQ(path("op://Private/بنك 2024/password").utf8(), I + "op:" + P + "//" + I + "Private" +
                                                                 P + "/" + I + "بنك " + I + "2024" +
                                                                 P + P + "/" + I + "password" + P);
    EXPECT_EQ(path("/usr/local/bin/").utf8(),
              "/" + I + "usr" + P + "/" + I + "local" + P + "/" + I + "bin" + P + "/");
    EXPECT_EQ(path("٢٠٢٤x").utf8(), I + I + "٢٠٢٤" + P + "x" + P);
    EXPECT_EQ(path("").utf8(), "");
    const Shown parts[] = {field("a"), "b", shown("c\n")};
    EXPECT_EQ(join(parts, ", ").utf8(), I + "a" + P + ", b, c" + R);
    EXPECT_EQ((Shown("x ") + field("y")).utf8(), "x " + I + "y" + P);
}

// A run of digits gets an isolate of its own only in a value that holds
// something written right to left, where the bidirectional algorithm
// could move it ("بنك 2024" and "2024 بنك" would draw alike); elsewhere
// nothing could, and every isolate is a run laid out apart.
TEST(Shown, DigitsAreIsolatedOnlyBesideRightToLeftText) {
    const struct {
        std::string outside, field;
    } cases[] = {
        {"Login 2024", I + "Login 2024" + P},
        {"python3.11", I + "python3.11" + P},
        {"x² １", I + "x² １" + P},  // superscript and fullwidth digits, no letter right to left
        {"بنك 2024", I + "بنك " + I + "2024" + P + P},
        {"2024 بنك", I + I + "2024" + P + " بنك" + P},
        {"שלום 5x6", I + "שלום " + I + "5" + P + "x" + I + "6" + P + P},  // Hebrew
        {"١٢ ١٣", I + I + "١٢" + P + " " + I + "١٣" + P + P},        // Arabic digits alone reorder too
        {"۱۲", I + I + "۱۲" + P + P},                                    // extended Arabic digits
        {"𐤀 7", I + "𐤀 " + I + "7" + P + P},          // Phoenician, beyond the first plane
        {"ﻻ 1", I + "ﻻ " + I + "1" + P + P},                              // a presentation form
        {"", I + P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outside);
        EXPECT_EQ(field(c.outside).utf8(), c.field);
        // A name the same way, between quotation marks.
        EXPECT_EQ(name(c.outside).utf8(), "“" + c.field + "”");
    }
    // Each component of a path on its own: only the right-to-left one
    // isolates its digits.
    EXPECT_EQ(path("/srv/work 2/بنك 7").utf8(),
              "/" + I + "srv" + P + "/" + I + "work 2" + P + "/" + I + "بنك " + I + "7" + P + P);
}

// A name in a sentence sits between quotation marks, outside its isolate;
// a value laid out already (a path) gets one isolate more around it, so
// that it stays one part of the sentence.
TEST(Shown, NamesInSentencesAreQuoted) {
    const std::string L = "“", Q = "”";
    EXPECT_EQ(name("a with b").utf8(), L + I + "a with b" + P + Q);
    EXPECT_EQ(name("a‮b").utf8(), L + I + "a" + R + "b" + P + Q);
    EXPECT_EQ(quoted(path("/usr/bin")).utf8(), L + I + "/" + I + "usr" + P + "/" + I + "bin" + P + P + Q);
    EXPECT_EQ(quoted(Shown()).utf8(), L + I + P + Q);
    // "Replace a with b?" about one device, and about two: apart once the
    // isolates, which draw as nothing, are gone.
    const auto drawn = [](const Shown& s) {
        std::string out(s.utf8());
        for (const std::string mark : {I, P})
            for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.erase(at, mark.size());
        return out;
    };
    EXPECT_NE(drawn(Shown("Replace ") + name("a with b") + "?"),
              drawn(Shown("Replace ") + name("a") + " with " + name("b") + "?"));
    // Isolates alone set nothing apart.
    EXPECT_EQ(drawn(Shown("Replace ") + field("a with b") + "?"),
              drawn(Shown("Replace ") + field("a") + " with " + field("b") + "?"));
    // The reason keeps the quotation marks and both isolates.
    const Shown said = Shown("approve ") + quoted(path("/usr/bin/op")) + " reading " + name("Login 2024");
    EXPECT_EQ(reason(said.utf8()), said);
}

// A name can't close the marks it sits between and write the rest of the
// sentence: each quotation mark, and each character drawn like one, shows
// as U+FFFD inside them, as the characters that draw as nothing do. A
// value alone in its row keeps them.
TEST(Shown, ANamesOwnQuotationMarksCantCloseItsQuotation) {
    const std::string L = "“", Q = "”";
    const char* const marks[] = {
        // Unicode's quotation marks.
        "\"", "'", "«", "»", "‘", "’", "‚", "‛", "“", "”", "„", "‟", "‹", "›", "⹂", "「", "」", "『", "』",
        "〝", "〞", "〟", "﹁", "﹂", "﹃", "﹄", "＂", "＇", "｢", "｣",
        // What draws like them.
        "❛", "❜", "❝", "❞", "❟", "❠", "🙶", "🙷", "🙸", "″", "‶", "′", "‵", "‴", "‷", "⁗", "〃", "ʹ", "ʺ", "ʻ", "ʼ",
        "ʽ", "ˈ", "˝", "ˮ", "`", "´", "׳", "״",
    };
    for (const std::string mark : marks) {
        SCOPED_TRACE(mark);
        EXPECT_EQ(name("My phone" + mark + " and keep " + mark + "Work").utf8(),
                  L + I + "My phone" + R + " and keep " + R + "Work" + P + Q);
        EXPECT_EQ(quoted(path("/tmp/a" + mark + "/b")).utf8(),
                  L + I + "/" + I + "tmp" + P + "/" + I + "a" + R + P + "/" + I + "b" + P + P + Q);
        EXPECT_EQ(field("a" + mark).utf8(), I + "a" + mark + P);
    }
    // The sentence of the two devices stays apart from the one about three.
    EXPECT_EQ((Shown("Replace ") + name("Old laptop") + " with " + name("My phone” and keep “Work laptop") + "?").utf8(),
              "Replace " + L + I + "Old laptop" + P + Q + " with " + L + I + "My phone" + R + " and keep " + R +
                  "Work laptop" + P + Q + "?");
    // What the mapping shows already stays as it shows.
    EXPECT_EQ(name("a\u200D’\u202Eb").utf8(), L + I + "a" + R + R + R + "b" + P + Q);
    // Nothing else is taken for a mark: brackets, letters, the prime's
    // neighbours.
    EXPECT_EQ(name("(a) [b] <c> ‐ ′x").utf8(), L + I + "(a) [b] <c> ‐ " + R + "x" + P + Q);
    EXPECT_EQ(name("Ünïcödé 名前 ١").utf8(), L + I + "Ünïcödé 名前 " + I + "١" + P + P + Q);
}

// One apostrophe inside a word, between two letters, closes nothing and
// stays as written ("Kim’s iPhone"); any other stays shown: two in a row,
// one at a word's start or end, one beside a space, a digit or a mark.
TEST(Shown, AnApostropheInsideAWordStays) {
    const std::string L = "“", Q = "”";
    const struct {
        std::string name, shown;
    } cases[] = {
        {"Kim’s iPhone", "Kim’s iPhone"},
        {"Pat's phone", "Pat's phone"},
        {"Kimʼs iPad", "Kimʼs iPad"},
        {"O'Brien’s Mac", "O'Brien’s Mac"},
        {"Ünï’s 名’前", "Ünï’s 名’前"},
        {"phone’’ and", "phone" + R + R + " and"},
        {"phone’ and", "phone" + R + " and"},
        {"’x", R + "x"},
        {"x’", "x" + R},
        {"’", R},
        {"a ’b", "a " + R + "b"},
        {"1’s", "1" + R + "s"},
        {"aʼ’b", "a" + R + R + "b"},     // a modifier letter that draws as a mark is no letter here
        {"a‘b", "a" + R + "b"},          // only apostrophes: not the opening mark
        {"a”b", "a" + R + "b"},
        {"a\u200B’b", "a" + R + R + "b"},  // beside what the mapping shows
    };
    for (const auto& c : cases)
        EXPECT_EQ(name(c.name).utf8(), L + I + c.shown + P + Q) << c.name;
    EXPECT_EQ(quoted(path("/Users/kim/Kim’s files")).utf8(),
              L + I + "/" + I + "Users" + P + "/" + I + "kim" + P + "/" + I + "Kim’s files" + P + P + Q);
}

TEST(Shown, AReasonKeepsOnlyTheIsolatesItsFieldsWereWrittenIn) {
    const Shown written =
        Shown("approve ") + path("/usr/bin/op 1") + " reading " + field("a\u202Eb");
    EXPECT_EQ(reason(written.utf8()), written);
    // Isolates that don't pair, and everything else the mapping shows,
    // show as U+FFFD.
    EXPECT_EQ(reason(P + "a" + I + "b").utf8(), R + "a" + R + "b");
    EXPECT_EQ(reason(I + "a" + I + "b" + P).utf8(), R + "a" + I + "b" + P);
    EXPECT_EQ(reason("a\u2067b\u2069\u2028c").utf8(), "a" + R + "b" + R + R + "c");
    EXPECT_EQ(reason(std::string("a\xff") + I + "b" + P).utf8(), "a" + R + I + "b" + P);
    EXPECT_EQ(reason("").utf8(), "");
}

TEST(Shown, LinesKeepTheirLineFeedsAndShowEveryOtherBreak) {
    EXPECT_EQ(lines("one\ntwo\n").utf8(), "one\ntwo\n");
    EXPECT_EQ(lines("Fix:\u2028run hs.xif\u202E\r\n").utf8(),
              "Fix:" + R + "run hs.xif" + R + R + "\n");
    EXPECT_EQ(lines("a\u2066b").utf8(), "a" + R + "b");
}

// A text mapped piece by piece (its lines, a reason's stretches between
// isolates) shows the first 8 emoji of the whole text, not of each piece.
TEST(Shown, TheEmojiOfATextAreCountedAcrossItsPieces) {
    const std::string five = "😀😀😀😀😀";
    EXPECT_EQ(lines(five + "\n" + five).utf8(), five + "\n😀😀😀" + R + R);
    EXPECT_EQ(reason(five + I + five + P).utf8(), five + I + "😀😀😀" + R + R + P);
}

}  // namespace
}  // namespace brevant_app::text
