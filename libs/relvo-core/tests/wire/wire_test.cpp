/*
 * Tests the wire format from both sides: Writer's exact bytes, and Reader's values and errors.
 * Integers are big-endian, a field is a u32 length and its bytes, and a list is a u32 count
 * followed by such fields. The reader tests cover short input, caps, UTF-8 and trailing bytes, and
 * compare errors in their debug form. The death tests at the end cover sizes that a u32 can't
 * hold.
 */
#include "relvo_core/wire/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace {

using relvo_core::test::ascii;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::wire::Reader;
using relvo_core::wire::Writer;

// Copies the view and leaves the writer as it was. A temporary Writer lives until the whole
// expression ends, so its view is still valid during the copy.
crypto::Bytes written(const Writer& w) {
    return crypto::Bytes(w.view().begin(), w.view().end());
}

TEST(WireWriter, FieldForms) {
    EXPECT_EQ(written(Writer().bytes(ascii("abc"))), hex("00000003616263"));
    EXPECT_EQ(written(Writer().list(std::vector<std::string>{})), hex("00000000"));
    // The count 3 comes first, then each item with its own length; the empty string is just four
    // zero bytes.
    EXPECT_EQ(written(Writer().list(std::vector<std::string>{"a", "", "bc"})),
              hex("00000003000000016100000000000000026263"));
    EXPECT_EQ(written(Writer().list(std::vector<crypto::Bytes>{{0xff}})),
              hex("0000000100000001ff"));
    Writer w;
    // fixed writes its two bytes without a length, while the empty bytes field still writes a zero
    // length: 1 + 4 + 8 + 2 + 4 = 19 bytes.
    w.u8(0x7f).u32(0x01020304).u64(0x0a0b0c0d0e0f1011).fixed(hex("beef")).bytes({});
    EXPECT_EQ(written(w), hex("7f010203040a0b0c0d0e0f1011beef00000000"));
    EXPECT_EQ(std::move(w).take(), hex("7f010203040a0b0c0d0e0f1011beef00000000"));
}

TEST(WireReader, EveryReadOfEmptyInputIsTruncated) {
    const crypto::Bytes none;
    // Each read gets a new Reader, so no result depends on what an earlier read did.
    const auto each = [&](auto read) {
        Reader r(none);
        return error_of(read(r));
    };
    const std::string truncated = R"(Malformed("truncated"))";
    EXPECT_EQ(each([](Reader& r) { return r.u8(); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.u32(); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.u64(); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.fixed<32>(); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.take(1); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.bytes(10); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.text(10); }), truncated);
    EXPECT_EQ(each([](Reader& r) { return r.list(3, 10); }), truncated);
    // Nothing asked of nothing is fine, and an empty reader is at its end.
    EXPECT_EQ(each([](Reader& r) { return r.take(0); }), "ok");
    EXPECT_EQ(each([](Reader& r) { return r.finish(); }), "ok");
}

TEST(WireReader, ScalarsAndFixedFields) {
    // Seventeen bytes: one for the u8, four for the u32, eight for the u64 and four left over,
    // which start at offset 13.
    const auto in = hex("01a0b0c0d0000000000000010200112233");
    Reader r(in);
    EXPECT_EQ(*r.u8(), 1);
    EXPECT_EQ(*r.u32(), 0xa0b0c0d0u);
    EXPECT_EQ(*r.u64(), 0x102u);
    // Three bytes left: a u32 doesn't fit, and neither does a 4-byte fixed.
    const auto taken = r.take(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data(), in.data() + 13);  // borrowed, not copied
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(error_of(r.u32()), R"(Malformed("truncated"))");
    // A second reader starts at offset 13, where exactly four bytes remain, so the fixed read fits
    // and finish succeeds.
    Reader again(crypto::ByteView(in).subspan(13));
    auto four = again.fixed<4>();
    ASSERT_TRUE(four);
    EXPECT_EQ(*four, (crypto::ByteArray<4>{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(error_of(again.finish()), "ok");
}

TEST(WireReader, BytesAndTextAgainstTheirCap) {
    struct Case {
        const char* name;
        std::size_t cap;
        crypto::Bytes input;
        std::string expect;
    };
    // Prefix and following bytes are set independently, so a field can claim more than it holds:
    // field(50, 20) claims 50 bytes and supplies 20.
    const auto field = [](std::uint32_t prefix, std::size_t follow) {
        crypto::Bytes b;
        crypto::append_u32_be(b, prefix);
        b.resize(b.size() + follow, 'x');
        return b;
    };
    // The cap is checked before the remaining input: a claim of 0xffffffff with nothing behind it
    // is too long, not truncated. A claim within the cap but past the input is truncated.
    const Case cases[] = {
        {"at the cap", 10, field(10, 10), "ok"},
        {"one over the cap, even with the bytes there", 10, field(11, 11),
         R"(Malformed("field too long"))"},
        {"over the cap, input short", 10, field(0xffffffff, 0), R"(Malformed("field too long"))"},
        {"under the cap, input short", 100, field(50, 20), R"(Malformed("truncated"))"},
        {"short length prefix", 100, hex("000000"), R"(Malformed("truncated"))"},
        {"empty field", 0, field(0, 0), "ok"},
    };
    for (const auto& c : cases) {
        Reader rb(c.input);
        EXPECT_EQ(error_of(rb.bytes(c.cap)), c.expect) << c.name;
        // The filler is ASCII and so valid UTF-8, which is why text gives the same results as
        // bytes for these cases.
        Reader rt(c.input);
        EXPECT_EQ(error_of(rt.text(c.cap)), c.expect) << c.name;
    }
    const auto ten = field(10, 10);
    Reader r(ten);
    EXPECT_EQ(*r.bytes(10), crypto::Bytes(10, 'x'));
    EXPECT_TRUE(r.at_end());
}

TEST(WireReader, TextMustBeUtf8) {
    // In order: a byte that never occurs in UTF-8, an overlong zero, a surrogate, a code point
    // above U+10FFFF, and a three-byte sequence cut short.
    for (const char* bad : {"ff", "c080", "eda080", "f4908080", "e282"}) {
        // Two hex digits make a byte, so eda080 gets the prefix 00000003. The seven zeros leave
        // room for one digit, which limits a sample to nine bytes.
        auto in = hex("0000000" + std::to_string(std::string(bad).size() / 2) + bad);
        Reader r(in);
        EXPECT_EQ(error_of(r.text(16)), R"(Malformed("text is not UTF-8"))") << bad;
    }
    // Two fields in a row: an empty one, then five bytes holding the euro sign, "!" and "A".
    const auto ok = hex("0000000000000005e282ac2141");
    Reader r(ok);
    EXPECT_EQ(*r.text(16), "");
    // The "!" also ends the \xac escape; an "A" straight after it would be read as another hex
    // digit.
    EXPECT_EQ(*r.text(16), "\xe2\x82\xac!A");
}

TEST(WireReader, Lists) {
    // The count is checked before any item: nothing follows it here.
    const auto four = hex("00000004");
    Reader over(four);
    // The first argument caps the count and the second the length of each item, so four items
    // against a cap of three fail here.
    EXPECT_EQ(error_of(over.list(3, 10)), R"(Malformed("list too long"))");

    const auto zero = hex("00000000");
    Reader empty(zero);
    EXPECT_EQ(empty.list(0, 0)->size(), 0u);

    std::vector<std::string> items = {"one", "", "three"};
    const auto bytes = written(Writer().list(items));
    Reader r(bytes);
    EXPECT_EQ(*r.list(3, 5), items);
    EXPECT_TRUE(r.at_end());

    // The first item that fails stops the list with its own error.
    Reader item_over(bytes);
    // "three" has five bytes and is the only item over a cap of four.
    EXPECT_EQ(error_of(item_over.list(3, 4)), R"(Malformed("field too long"))");
    // Without its last byte the final item claims five bytes and has four.
    const auto cut = crypto::Bytes(bytes.begin(), bytes.end() - 1);
    Reader short_item(cut);
    EXPECT_EQ(error_of(short_item.list(3, 5)), R"(Malformed("truncated"))");
    const auto bad = hex("00000002000000016100000001ff");
    Reader bad_item(bad);
    EXPECT_EQ(error_of(bad_item.list(2, 1)), R"(Malformed("text is not UTF-8"))");
}

TEST(WireReader, TrailingBytes) {
    const auto in = hex("0102");
    Reader r(in);
    ASSERT_TRUE(r.u8());
    // The failed finish consumes nothing, so the second byte can still be read and the next finish
    // succeeds.
    EXPECT_EQ(error_of(r.finish()), R"(Malformed("trailing bytes"))");
    ASSERT_TRUE(r.u8());
    EXPECT_EQ(error_of(r.finish()), "ok");
}

// A length or count that doesn't fit its u32 stops the program. The spans
// claim the size without any memory behind it: the writer checks the size
// before it touches a byte.
TEST(WireWriterDeathTest, FieldsOf4GiBStop) {
    // The size is kept from the compiler, which would otherwise warn about
    // the loop that the check never lets run.
    volatile std::size_t claimed = std::size_t{1} << 32;
    static const std::uint8_t one = 0;
    // 1 << 32 is one more than the largest u32. The span points at a single byte, so reading its
    // contents would run out of bounds.
    const std::span<const std::uint8_t> huge(&one, claimed);
    EXPECT_DEATH(Writer().bytes(huge), "field under 4 GiB");
    static const crypto::Bytes item;
    const std::span<const crypto::Bytes> many(&item, claimed);
    EXPECT_DEATH(Writer().list(many), "list under 4 G items");
}

}  // namespace
