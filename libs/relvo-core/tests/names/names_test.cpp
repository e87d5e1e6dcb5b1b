/*
 * Tests the book of device names that is stored inside a larger record, from cleaning a suggested
 * name to the bytes written and read back. A book holds three collections, written in the order
 * names, replaced, removed, and a device key may appear in more than one of them. suggest and
 * removed keep the first entry for a key, fits limits the distinct keys over all three to 100, and
 * reading refuses bytes that aren't in the strict written form.
 */
#include "relvo_core/names/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"

namespace {

using namespace relvo_core::names;
using relvo_core::test::ascii;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::wire::Reader;
using relvo_core::wire::Writer;

// Distinct keys in ascending order of i (they need not be points here).
Book::Key book_key(unsigned i) {
    Book::Key k{};
    k[0] = 0x02;
    // High byte first, so that byte order follows i: 255 ends in 00 ff and 256 in 01 00. The keys
    // stay distinct up to 65,535, far beyond the 101 used here.
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i);
    return k;
}

crypto::Bytes book_bytes(const Book& book) {
    Writer w;
    book.write(w);
    return std::move(w).take();
}

// Entries go in out of key order (3 before 1, 9 before 4) and key 1 is both named and replaced, so
// the round trip also shows that writing sorts the keys and that collections may share one.
Book sample_book() {
    Book b;
    b.suggest(book_key(3), ascii("  Kitchen iPad "), DeviceKind::Approver);
    b.suggest(book_key(1), ascii("Mac mini"), DeviceKind::AgentHost);
    b.replaced().insert(book_key(1));
    b.replaced().insert(book_key(7));
    b.removed(book_key(9), DeviceKind::AgentHost, 1700000000);
    b.removed(book_key(4), DeviceKind::Approver, 1);
    return b;
}

TEST(Clean, Names) {
    struct Case {
        const char* name;
        std::string text;
        std::string expect;
    };
    const std::string a64(64, 'a');
    // Ends are trimmed before the length is judged, so 66 bytes with two blanks pass as 64. The
    // limit counts bytes, not letters: 63 letters and a two-byte one make 65. A name that fails is
    // never shortened or repaired but replaced whole by the default. Control characters are
    // refused even at the end, where other white space would be trimmed.
    const Case cases[] = {
        {"plain", "Phone", "Phone"},
        {"blanks at both ends", "  Kitchen iPad  ", "Kitchen iPad"},
        {"other white space at the ends", "\xe3\x80\x80x y\xc2\xa0\xe2\x80\xa8", "x y"},
        {"empty", "", "Approver"},
        {"white space only", " \xc2\xa0 ", "Approver"},
        {"exactly 64 bytes", a64, a64},
        {"64 bytes once trimmed", " " + a64 + " ", a64},
        {"65 letters", a64 + "a", "Approver"},
        {"65 bytes with a two-byte letter", std::string(63, 'a') + "\xc3\xa9", "Approver"},
        {"a tab inside", "My\tMac", "Approver"},
        {"a tab at the end", "My Mac\t", "Approver"},
        {"U+0085", "My\xc2\x85Mac", "Approver"},
        {"DEL", "My\x7fMac", "Approver"},
        {"U+061C", "My\xd8\x9cMac", "Approver"},
        {"U+200F", "\xe2\x80\x8fMy Mac", "Approver"},
        {"U+202E", "My\xe2\x80\xaeMac", "Approver"},
        {"U+2067", "My Mac\xe2\x81\xa7", "Approver"},
        {"inner U+2028 kept", "My\xe2\x80\xa8Mac", "My\xe2\x80\xa8Mac"},
        {"inner U+200B kept (not white space)", "My\xe2\x80\x8bMac", "My\xe2\x80\x8bMac"},
        {"not UTF-8", "My\xffMac", "Approver"},
        {"a surrogate", "\xed\xa0\x80", "Approver"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean(ascii(c.text), DeviceKind::Approver), c.expect) << c.name;
    // The default follows the kind.
    EXPECT_EQ(clean(hex("c0af"), DeviceKind::AgentHost), "Agent host");
    // The bytes c0 af are an overlong form of a slash, which UTF-8 forbids, so cleaning falls back
    // to the default.
    EXPECT_EQ(clean(hex("c0af"), DeviceKind::Approver), "Approver");
    EXPECT_EQ(clean({}, DeviceKind::AgentHost), "Agent host");
}

TEST(Book, WrittenFormAndRoundTrip) {
    Book one;
    one.suggest(book_key(1), ascii("Mac"), DeviceKind::AgentHost);
    one.removed(book_key(2), DeviceKind::AgentHost, 0x0102030405060708);
    const auto k1 = crypto::to_hex(book_key(1));
    const auto k2 = crypto::to_hex(book_key(2));
    // Each collection starts with a one-byte count. A name follows its key as a four-byte
    // big-endian length and the text; a removal is its key, the kind (02 for an agent host) and an
    // eight-byte big-endian time. The time has a different value in each byte, so a wrong byte
    // order would show.
    EXPECT_EQ(crypto::to_hex(book_bytes(one)),
              "01" + k1 + "00000003" + "4d6163" + "00" + "01" + k2 + "02" + "0102030405060708");

    const Book book = sample_book();
    EXPECT_EQ(book.names().at(book_key(3)), "Kitchen iPad");
    auto bytes = book_bytes(book);
    // What follows the book belongs to the enclosing record.
    bytes.push_back(0xee);
    Reader r(bytes);
    auto back = Book::read(r);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, book);
    // The added byte is still unread, so read stops at the book's own end and doesn't insist on
    // the end of the input.
    EXPECT_EQ(r.remaining(), 1u);

    EXPECT_EQ(book_bytes(Book{}), hex("000000"));
    EXPECT_FALSE(*back == Book{});
}

TEST(Book, ReadingRefusals) {
    const auto k1 = crypto::to_hex(book_key(1));
    const auto k2 = crypto::to_hex(book_key(2));
    // Writes the length and text as they are, without cleaning, so that the cases can hold names
    // suggest would never store.
    const auto name = [](const std::string& text) {
        crypto::Bytes b;
        crypto::append_u32_be(b, static_cast<std::uint32_t>(text.size()));
        crypto::append(b, crypto::view(text));
        return crypto::to_hex(b);
    };
    struct Case {
        const char* name;
        std::string hex;
        std::string expect;
    };
    // Hex 65 is 101, and nothing follows it: the count has to be refused before any key is read,
    // or the error would be "truncated". Keys must strictly ascend within one collection, so equal
    // ones are refused there, though the same key in another is fine. A stored name must already
    // be clean; reading doesn't trim it.
    const Case cases[] = {
        {"stored default name", "01" + k1 + name("Approver") + "0000", "ok"},
        {"same key in two maps",
         "01" + k1 + name("A") + "01" + k1 + "01" + k1 + "01" + std::string(16, '0'), "ok"},
        {"empty", "", R"(Malformed("truncated"))"},
        {"no replaced count", "00", R"(Malformed("truncated"))"},
        {"101 names", "65", R"(Malformed("too many devices in a book"))"},
        {"101 replaced", "0065", R"(Malformed("too many devices in a book"))"},
        {"101 removed", "000065", R"(Malformed("too many devices in a book"))"},
        {"short key", "01" + k1.substr(0, 64), R"(Malformed("truncated"))"},
        {"equal names keys", "02" + k1 + name("A") + k1 + name("B") + "0000",
         R"(Malformed("a book out of order"))"},
        {"descending replaced keys", "0002" + k2 + k1 + "00",
         R"(Malformed("a book out of order"))"},
        {"name over 64 bytes", "01" + k1 + name(std::string(65, 'a')) + "0000",
         R"(Malformed("field too long"))"},
        {"name short", "01" + k1 + "00000005" + "4142", R"(Malformed("truncated"))"},
        {"name not UTF-8", "01" + k1 + "00000002c0af" + "0000", R"(Malformed("a name"))"},
        {"trailing blank", "01" + k1 + name("Approver ") + "0000",
         R"(Malformed("a name that isn't clean"))"},
        {"empty name", "01" + k1 + name("") + "0000", R"(Malformed("a name that isn't clean"))"},
        {"control character", "01" + k1 + name("A\tB") + "0000",
         R"(Malformed("a name that isn't clean"))"},
        {"kind 0", "0000" + std::string("01") + k1 + "00" + std::string(16, '0'),
         R"(Malformed("an unknown device kind"))"},
        {"kind 3", "000001" + k1 + "03" + std::string(16, '0'),
         R"(Malformed("an unknown device kind"))"},
        {"no kind", "000001" + k1, R"(Malformed("truncated"))"},
        {"short time", "000001" + k1 + "01" + std::string(14, '0'), R"(Malformed("truncated"))"},
    };
    for (const auto& c : cases) {
        const auto in = hex(c.hex);
        Reader r(in);
        EXPECT_EQ(error_of(Book::read(r)), c.expect) << c.name;
    }
}

TEST(Book, FitsCountsDistinctKeys) {
    Book book;
    for (unsigned i = 0; i < 100; ++i) book.suggest(book_key(i), ascii("d"), DeviceKind::Approver);
    // The same key in all three maps counts once.
    book.replaced().insert(book_key(5));
    book.removed(book_key(6), DeviceKind::Approver, 1);
    // Marked after the removal, because removed() clears the replace mark. Keys 5 and 6 are
    // already among the 100 names, so the distinct count stays at 100 until key 100 makes it 101.
    book.replaced().insert(book_key(6));
    EXPECT_TRUE(book.fits());
    const auto bytes = book_bytes(book);
    Reader r(bytes);
    EXPECT_EQ(*Book::read(r), book);
    book.replaced().insert(book_key(100));
    EXPECT_FALSE(book.fits());
    EXPECT_TRUE(Book{}.fits());
}

TEST(Book, SuggestAndRemoved) {
    Book book;
    book.suggest(book_key(1), ascii("Work Mac"), DeviceKind::AgentHost);
    book.suggest(book_key(1), ascii("Another"), DeviceKind::AgentHost);
    // The byte ff isn't UTF-8, so the default for the kind is what gets stored.
    book.suggest(book_key(2), hex("ff"), DeviceKind::AgentHost);
    EXPECT_EQ(book.names().at(book_key(1)), "Work Mac");  // an existing name stays
    EXPECT_EQ(book.names().at(book_key(2)), "Agent host");

    book.replaced().insert(book_key(1));
    book.removed(book_key(1), DeviceKind::AgentHost, 100);
    // The mark is put back to show that a second removal clears it too, even though its kind and
    // time are ignored in favour of the first.
    book.replaced().insert(book_key(1));
    book.removed(book_key(1), DeviceKind::Approver, 200);
    // The first removal stays; the replace mark goes both times; the name stays.
    EXPECT_EQ(book.removed().at(book_key(1)), (Removal{DeviceKind::AgentHost, 100}));
    EXPECT_FALSE(book.replaced().contains(book_key(1)));
    EXPECT_EQ(book.names().at(book_key(1)), "Work Mac");
}

TEST(Book, DeviceKindBytes) {
    EXPECT_EQ(to_wire(DeviceKind::Approver), 1);
    EXPECT_EQ(to_wire(DeviceKind::AgentHost), 2);
    EXPECT_EQ(device_kind_from_wire(1), DeviceKind::Approver);
    EXPECT_EQ(device_kind_from_wire(2), DeviceKind::AgentHost);
    // Bytes outside 1 and 2 give no kind, which is what lets the reader refuse them.
    EXPECT_FALSE(device_kind_from_wire(0));
    EXPECT_FALSE(device_kind_from_wire(3));
}

// A book that doesn't fit is never written: its count byte wouldn't read back.
TEST(BookDeathTest, OversizedMapStops) {
    Book book;
    for (unsigned i = 0; i < 101; ++i) book.replaced().insert(book_key(i));
    // Inserting through replaced() isn't limited, so the size is enforced on writing. The process
    // stops there, and the test matches the message it leaves.
    EXPECT_DEATH(book_bytes(book), "a book of at most 100 devices");
}

}  // namespace
