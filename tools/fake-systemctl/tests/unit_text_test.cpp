// The stand-in's readers of a unit's values, over the bytes a unit file
// could hold: each is read as systemd reads it or refused with the reason.
#include "unit_text.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_systemctl {
namespace {

using namespace std::string_literals;
using Words = std::vector<std::string>;

// Feeds strings straight to the four readers, with no unit file or process involved, and compares
// what comes back with tables of expected results. command_words and assignments give either a
// list of words or a reason, and both sides are checked to the letter. number and limit_size give
// a value or nothing, so their tables hold an optional. A new rule in a reader needs a row for
// what it accepts and one for what lies just outside.
TEST(CommandWords, ReadsWhatSystemdReads) {
    struct Case {
        std::string line;
        Words words;
    };
    // Quotes group text but don't end a word, so e"f g"h is the single word "ef gh", while ''
    // alone still counts as an empty word. \s yields a space that doesn't split, and the doubled
    // %% and $$ come out as one character each.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t ", {}},
        {"/bin/a  b\tc ", {"/bin/a", "b", "c"}},
        {"\"a b\" 'c d' e\"f g\"h", {"a b", "c d", "ef gh"}},
        {"'' \"\"", {"", ""}},
        {"'say \"hi\"' \"it's\"", {"say \"hi\"", "it's"}},
        {R"(\a\b\f\n\r\t\v\s\\\"\')", {"\a\b\f\n\r\t\v \\\"'"}},
        {R"(a\sb "c\"d")", {"a b", "c\"d"}},
        {R"(\x41\x7e\x7E\x01\xff)", {"A~~\x01\xff"}},
        {"100%% $$HOME", {"100%", "$HOME"}},
        // Bytes of other encodings pass as they are.
        {"caf\xc3\xa9 \xff", {"caf\xc3\xa9", "\xff"}},
    };
    for (const auto& c : cases) {
        const auto got = command_words(c.line);
        // Fatal, because the comparison below dereferences the result.
        ASSERT_TRUE(got) << c.line << ": " << got.error();
        EXPECT_EQ(*got, c.words) << c.line;
    }
}

TEST(CommandWords, RefusesWhatItCantReadWithTheReason) {
    // The reason leaves out the unit and the setting; in the command's own messages they stand in
    // front of this same text.
    const std::string short_x = "has a \\x escape without two hexadecimal digits";
    const std::string nul = "has a NUL byte";
    struct Case {
        std::string line;
        std::string reason;
    };
    // The s suffix keeps the bytes after the NUL; as a plain literal "a\0b" would arrive as "a"
    // and be accepted. The escaped \x00 is refused for the same reason, as an argument can't hold
    // a NUL. In 'it\'s the backslash works inside single quotes too, so the second quote is text
    // and the first stays open. An unknown escape is named by its first character only, \1 for
    // \101, and a byte that wouldn't print is shown in hexadecimal.
    const std::vector<Case> cases = {
        {"a \\", "ends in a backslash"},
        {"\"a\\", "ends in a backslash"},
        {"\\x", short_x},
        {"\\x4", short_x},
        {"a\\x4 b", short_x},
        {"\\xZZ", short_x},
        {"\\x4g", short_x},
        {"\\xg4", short_x},
        {"\\x-1", short_x},
        {"\\x+1", short_x},
        {"\\x 1", short_x},
        {"\\x00", nul},
        {"a\0b"s, nul},
        {"\\101", "has an escape it doesn't read: \\1"},
        {"\\u00e9", "has an escape it doesn't read: \\u"},
        {"\\q", "has an escape it doesn't read: \\q"},
        {"\\\xff", "has an escape it doesn't read: \\\\xff"},
        {"\\ a", "has an escape it doesn't read: \\\\x20"},
        {"\"a", "has a quote that isn't closed"},
        {"a 'b c", "has a quote that isn't closed"},
        {"'it\\'s", "has a quote that isn't closed"},
        {"%n", "has a specifier or variable it doesn't expand"},
        {"a%", "has a specifier or variable it doesn't expand"},
        {"$HOME", "has a specifier or variable it doesn't expand"},
        {"$", "has a specifier or variable it doesn't expand"},
    };
    for (const auto& c : cases) {
        const auto got = command_words(c.line);
        ASSERT_FALSE(got) << c.line;
        EXPECT_EQ(got.error(), c.reason) << c.line;
    }
}

TEST(Assignments, TakePlainAssignmentsAndRefuseTheRest) {
    struct Case {
        std::string line;
        // nullopt means the line must be refused with the reason below; an empty list means it is
        // accepted and holds nothing.
        std::optional<Words> words;
        std::string reason;
    };
    // The line is split at blanks before quoting is looked at, so A="b c" is reported as A="b. The
    // first equals sign ends the name: A=b=c is fine, and =x has no name. The NUL row carries the
    // suffix on both sides, so the reason must repeat the byte as well.
    const std::vector<Case> cases = {
        {"", Words{}, ""},
        {"HOME=/var/relvo  A=\tB=", Words{"HOME=/var/relvo", "A=", "B="}, ""},
        {"A=b=c", Words{"A=b=c"}, ""},
        {"A=\"b c\"", std::nullopt, "has quoting it doesn't read: A=\"b"},
        {"A='b'", std::nullopt, "has quoting it doesn't read: A='b'"},
        {"A=b\\ c", std::nullopt, "has quoting it doesn't read: A=b\\"},
        {"A=%h", std::nullopt, "has quoting it doesn't read: A=%h"},
        {"A=\0b"s, std::nullopt, "has quoting it doesn't read: A=\0b"s},
        {"HOME", std::nullopt, "has a word that isn't an assignment: HOME"},
        {"=x", std::nullopt, "has a word that isn't an assignment: =x"},
    };
    for (const auto& c : cases) {
        const auto got = assignments(c.line);
        if (c.words) {
            ASSERT_TRUE(got) << c.line << ": " << got.error();
            EXPECT_EQ(*got, *c.words) << c.line;
        } else {
            ASSERT_FALSE(got) << c.line;
            EXPECT_EQ(got.error(), c.reason) << c.line;
        }
    }
}

TEST(Numbers, TakeOnlyWholeNumbersInRange) {
    struct Case {
        std::string text;
        int base;
        std::uint64_t most;
        std::optional<std::uint64_t> value;
    };
    // Each limit is tried at its edge: octal 7777 is 4095 and accepted, 10000 is 4096 and refused,
    // and likewise 4294967294 against 4294967295. The last row doesn't fit 64 bits at all, so it
    // must be refused and not wrap round. Signs, blanks, prefixes and a digit outside the base are
    // refused even when part of the text is a number.
    const std::vector<Case> cases = {
        {"0600", 8, 07777, 0600}, {"7777", 8, 07777, 07777}, {"10000", 8, 07777, std::nullopt},
        {"0608", 8, 07777, std::nullopt}, {"", 8, 07777, std::nullopt}, {"-1", 8, 07777, std::nullopt},
        {"+1", 8, 07777, std::nullopt}, {" 1", 8, 07777, std::nullopt}, {"1 ", 8, 07777, std::nullopt},
        {"0x1", 8, 07777, std::nullopt}, {"abc", 8, 07777, std::nullopt},
        {"4294967294", 10, 0xfffffffe, 0xfffffffe}, {"4294967295", 10, 0xfffffffe, std::nullopt},
        {"99999999999999999999999", 10, 0xfffffffe, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.text, c.base, c.most), c.value) << c.text;
}

TEST(Sizes, TakeInfinityOrANumberWithAUnitThatFits) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // The units are powers of 1024, so 3K is 3072. 17179869183G is 2^64 - 2^30 and just fits; one
    // more G is exactly 2^64, which would wrap to 0 if the multiplication weren't checked.
    // 18446744073709551616 is 2^64 too, and there the digits alone overflow. The unit is a single
    // capital letter directly after the number.
    const std::vector<Case> cases = {
        {"infinity", RLIM_INFINITY},
        {"0", 0},
        {"16M", std::uint64_t{16} << 20},
        {"3K", 3072},
        {"2G", std::uint64_t{2} << 30},
        {"17179869183G", std::uint64_t{17179869183} << 30},
        {"17179869184G", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"16 M", std::nullopt},
        {"16m", std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"16MB", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_size(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace fake_systemctl
