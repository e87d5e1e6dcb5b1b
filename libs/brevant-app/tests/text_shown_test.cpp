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

}  // namespace
}  // namespace brevant_app::text
