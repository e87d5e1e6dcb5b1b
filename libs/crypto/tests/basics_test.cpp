#include <gtest/gtest.h>

#include "crypto/bytes.hpp"
#include "crypto/debug_text.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"

namespace crypto {
namespace {

TEST(Hex, RoundTripAndRefusals) {
    EXPECT_EQ(to_hex(test::hex("00ff10Ab")), "00ff10ab");
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_EQ(from_hex("")->size(), 0u);
}

TEST(DebugQuoted, EscapesWhatCouldBreakTheSurroundingForm) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain text, 1.0", "\"plain text, 1.0\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t"s + '\0', "\"\\n\\r\\t\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        // C1 controls as UTF-8 are escaped; other two-byte characters are not.
        {"\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9", "\"\\u{80}\\u{9f}\xc2\xa0\xc3\xa9\""},
        // The line and paragraph separators too; U+2027, a letter's
        // neighbour, stays.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9\xe2\x80\xa7", "\"a\\u{2028}b\\u{2029}\xe2\x80\xa7\""},
        // Bidirectional controls and isolates, zero-width and other
        // invisible characters: "/tmp/\u202Ehs.xif" would read as
        // "/tmp/fix.sh". The spaces and other letters stay.
        {"/tmp/\xe2\x80\xaehs.xif", "\"/tmp/\\u{202e}hs.xif\""},
        {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8b" "d\xef\xbb\xbf" "e\xf3\xa0\x80\x81",
         "\"a\\u{2066}b\\u{2069}c\\u{200b}d\\u{feff}e\\u{e0001}\""},
        {"\xe2\x80\x83\xe3\x80\x80\xf0\x9f\x98\x80", "\"\xe2\x80\x83\xe3\x80\x80\xf0\x9f\x98\x80\""},
        // Bytes that begin no character, a lone lead byte at the end among
        // them, are shown by value: a terminal might read 0x9b as CSI.
        {"x\xc2", "\"x\\xc2\""},
        {"\x9b" "2J\xed\xa0\x80\xc0\xaf", "\"\\x9b2J\\xed\\xa0\\x80\\xc0\\xaf\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(CtEqual, ComparesContentAndLength) {
    EXPECT_TRUE(ct_equal(test::hex("0102"), test::hex("0102")));
    EXPECT_FALSE(ct_equal(test::hex("0102"), test::hex("0103")));
    EXPECT_FALSE(ct_equal(test::hex("0102"), test::hex("010200")));
    EXPECT_TRUE(ct_equal({}, {}));
}

// Records, for each allocation given back, whether it held only zeros.
std::vector<bool> g_freed_clean;
void record_freed_clean(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    bool all_zero = true;
    for (std::size_t i = 0; i < size; ++i) all_zero &= bytes[i] == 0;
    g_freed_clean.push_back(all_zero);
}

TEST(SecretBytes, GrowingAndDestroyedBuffersAreWiped) {
    g_freed_clean.clear();
    detail::free_observer = record_freed_clean;
    {
        SecretBytes s;
        for (int i = 0; i < 100; ++i) s.push_back(0xAA);  // several reallocations
        SecretBytes moved = std::move(s);
    }
    detail::free_observer = nullptr;
    ASSERT_GT(g_freed_clean.size(), 3u);
    for (bool c : g_freed_clean) EXPECT_TRUE(c);
}

TEST(SecretBytes, CloneIsIndependentAndClearWipes) {
    SecretBytes s(test::hex("deadbeef"));
    SecretBytes c = s.clone();
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(c.equals(test::hex("deadbeef")));
    SecretBytes moved = std::move(c);
    EXPECT_TRUE(moved.equals(test::hex("deadbeef")));
}

TEST(SecretArray, MoveWipesSource) {
    SecretArray<4> a(ByteArray<4>{1, 2, 3, 4});
    SecretArray<4> b = std::move(a);
    EXPECT_EQ(a.array(), (ByteArray<4>{0, 0, 0, 0}));
    EXPECT_EQ(b.array(), (ByteArray<4>{1, 2, 3, 4}));
}

TEST(Sha256, KnownAnswersAndStreamingCopy) {
    EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 prefix;
    prefix.update("a");
    Sha256 copy = prefix;
    copy.update("bc");
    EXPECT_EQ(copy.finalize(), sha256("abc"));
    prefix.update("b");
    EXPECT_EQ(prefix.finalize(), sha256("ab"));
    // A finished state starts over.
    EXPECT_EQ(prefix.update("abc").finalize(), sha256("abc"));

    // A moved-from state can be assigned a copy again.
    Sha256 moved = std::move(copy);
    copy = prefix.update("a");
    EXPECT_EQ(copy.update("bc").finalize(), sha256("abc"));
    EXPECT_EQ(moved.update("").finalize(), sha256(""));
}

TEST(DeterministicRandom, ReplaysScriptThenStream) {
    auto r = DeterministicRandom::scripted(test::hex("0102"), 7);
    ByteArray<3> out{};
    r.fill(out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    DeterministicRandom a(7), b(7);
    EXPECT_EQ(a.array<40>(), b.array<40>());
    ByteArray<16> os{};
    os_random().fill(os);
    EXPECT_NE(os, ByteArray<16>{});
}

}  // namespace
}  // namespace crypto
