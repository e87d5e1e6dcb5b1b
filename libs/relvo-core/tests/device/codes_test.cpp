/*
 * Pins the exact text of a code's link and the exact symbols that eight indices turn into. The
 * link tests go from a code to its text and back, then feed the parser near misses that it must
 * refuse. The emoji tests first compare the whole table with separately made bytes, then look
 * entries up by index. The tests share no changing state and can run in any order.
 */
#include "relvo_core/device/codes/codes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace {

using relvo_core::device::codes::Code;
using relvo_core::device::codes::CodeKind;
using relvo_core::test::error_of;
using relvo_core::test::must;

TEST(Code, LinkAndParse) {
    Code code{CodeKind::Deliver, {}};
    // Sixteen different bytes, so a swapped or dropped one would show in the link, where byte 10
    // is written as 0a.
    for (std::uint8_t i = 0; i < 16; ++i) code.room[i] = i;
    EXPECT_EQ(code.link(), "brevant://deliver?room=000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(must(Code::parse(code.link())), code);

    for (const auto kind : {CodeKind::Pair, CodeKind::Join}) {
        // Each hex digit occurs once as the high half of a byte and once as the low half.
        const Code other{kind, crypto::testing::hex_array<16>("f0e1d2c3b4a5968778695a4b3c2d1e0f")};
        EXPECT_EQ(must(Code::parse(other.link())), other) << other.link();
    }
    // Leading zeros are kept: the room is always written as 32 digits.
    EXPECT_EQ(Code({CodeKind::Pair, {}}).link(), "brevant://pair?room=" + std::string(32, '0'));
    EXPECT_EQ(Code({CodeKind::Join, {}}).link(), "brevant://join?room=" + std::string(32, '0'));
}

TEST(Code, RefusesEverythingElse) {
    const std::string digits = "000102030405060708090a0b0c0d0e0f";
    // The first three entries have 31 digits, 33 digits and an upper-case A among 32, so a room
    // has just one accepted spelling. The rest alter the scheme, the kind or the separators, or
    // add a character at either end, which isn't trimmed.
    const std::vector<std::string> texts{
        "brevant://pair?room=" + digits.substr(1),
        "brevant://pair?room=" + digits + "0",
        "brevant://pair?room=A" + digits.substr(1),
        "brevant://Pair?room=" + digits,
        "brevant://pairs?room=" + digits,
        "brevant://?room=" + digits,
        "brevant://pair?room=?room=" + digits,
        "brevant://pair" + digits,
        "brevant:/pair?room=" + digits,
        "brevant://pair?room=" + digits.substr(0, 30) + "g0",
        "https://pair?room=" + digits,
        " brevant://pair?room=" + digits,
        "brevant://pair?room=" + digits + "\n",
        "",
    };
    for (const auto& text : texts)
        EXPECT_EQ(error_of(Code::parse(text)), R"(Malformed("not a Brevant code"))") << text;
}

// Made with Python from the code points of the table: seven entries of six
// bytes (a symbol and U+FE0F), four of three bytes, 53 of four.
const std::vector<std::string> kGolden{
    "f09f90b6", "f09f90b1",     "f09fa681", "f09f90b4",     "f09fa684", "f09f90b7",
    "f09f9098", "f09f90b0",     "f09f90bc", "f09f9094",     "f09f90a7", "f09f90a2",
    "f09f909f", "f09f9099",     "f09fa68b", "f09f8cb7",     "f09f8cb3", "f09f8cb5",
    "f09f8d84", "f09f8c8f",     "f09f8c99", "e29881efb88f", "f09f94a5", "f09f8d8c",
    "f09f8d8e", "f09f8d93",     "f09f8cbd", "f09f8d95",     "f09f8e82", "e29da4efb88f",
    "f09f9880", "f09fa496",     "f09f8ea9", "f09f9193",     "f09f94a7", "f09f8e85",
    "f09f918d", "e29882efb88f", "e28c9b",   "e28fb0",       "f09f8e81", "f09f92a1",
    "f09f9395", "e29c8fefb88f", "f09f938e", "e29c82efb88f", "f09f9492", "f09f9491",
    "f09f94a8", "e2988eefb88f", "f09f8f81", "f09f9a82",     "f09f9ab2", "e29c88efb88f",
    "f09f9a80", "f09f8f86",     "e29abd",   "f09f8eb8",     "f09f8eba", "f09f9494",
    "e29a93",   "f09f8ea7",     "f09f9381", "f09f938c",
};

TEST(Emoji, TableIsExactlyTheCodePoints) {
    const auto& table = relvo_core::device::codes::emoji_table();
    // Must stop the test on a mismatch, because the loop indexes kGolden by the table's size.
    ASSERT_EQ(kGolden.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(crypto::to_hex(crypto::view(table[i])), kGolden[i]) << i;
}

TEST(Emoji, EightEntriesFromTheIndices) {
    using relvo_core::device::codes::emoji;
    // Takes both ends of the table, 0 and 63, a repeated index, and entries of different lengths:
    // 21 is six bytes with its U+FE0F, 38 is three bytes.
    const auto code = emoji({63, 0, 0, 0, 0, 21, 38, 63});
    ASSERT_TRUE(code);
    const std::array<std::string, 8> want{"\U0001F4CC", "\U0001F436",   "\U0001F436", "\U0001F436",
                                          "\U0001F436", "\u2601\uFE0F", "\u231B",     "\U0001F4CC"};
    EXPECT_EQ(*code, want);
    // The table has 64 entries, so 64 is the first index past it. One bad index refuses the whole
    // code, even in the last place.
    EXPECT_FALSE(emoji({0, 0, 0, 0, 0, 0, 0, 64}));
}

}  // namespace
