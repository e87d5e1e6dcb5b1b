/*
 * Checks the CBOR layer byte by byte: what the writer emits, what the readers accept, and the
 * exact wording of the refusals. Small records and an enum declared here give the templates
 * something to encode, and input built from hex or from text and byte-string pieces goes through
 * `read_all` or `read_error`, which also demand that nothing is left over. The entry-point tests
 * compare two whole-payload readers: one with a size cap that takes several encodings of a value,
 * and one that takes just the canonical bytes. Several tests edit the encoding of `sample()` in
 * place, so changing the field order of `Sample` or those values shifts their map heads and
 * offsets. The wiping tests share static state through a global free observer, which must be reset
 * before it is installed and removed straight after the call under test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pelu_types/cbor.hpp"
#include "pelu_types/message.hpp"
#include "test_util.hpp"

using namespace pelu_types;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_types::test::bstr;
using pelu_types::test::cat;
using pelu_types::test::filled;
using pelu_types::test::hex;
using pelu_types::test::tstr;

namespace {

// Written as its variant name in a text string, so `Kind::New` becomes 63 6e 65 77. It carries no
// data, and a number, byte string or list in its place is refused.
enum class Kind { Preserved, New };
// Pairs each enumerator with its wire name. The order here is also the order in which an unknown
// variant's refusal lists the names.
constexpr auto cbor_enum_variants(Kind) {
    return std::array{cbor::EnumVariant<Kind>{Kind::Preserved, "preserved"},
                      cbor::EnumVariant<Kind>{Kind::New, "new"}};
}

// A record with one field of every shared shape; unknown keys are refused.
struct Sample {
    ByteArray<32> id{};
    std::uint16_t threshold = 0;
    std::optional<ByteArray<32>> chain_code;
    std::string name;
    // The initial value matters only for a `Sample` built in code; a payload without `kind` is
    // refused, because the field is not marked as defaulted.
    Kind kind = Kind::Preserved;
    bool live = false;
    Bytes package;
    // The codec chosen for this list reads at most 10 keys, but the writer does not enforce that
    // limit, so a longer list can be written and then not read back.
    std::vector<ByteArray<33>> keys;
    std::vector<ByteArray<32>> ids;
    std::optional<std::vector<cbor::RankEntry>> party_ranks;
    std::uint32_t epoch = 0;

    // Memberwise comparison lets the round-trip tests notice a loss or change in any one field,
    // including an optional that comes back empty.
    bool operator==(const Sample&) const = default;

    // The order of fields is part of the wire format. It fixes the order in which keys are
    // written, which missing field is reported first, and how the unknown-field message lists the
    // names.
    static constexpr auto cbor_record() {
        using cbor::field;
        // Fixed-length values name a codec so that they travel as one byte string with an exact
        // length. Fields without a codec argument use the default encoding of their type.
        return cbor::record("Sample", field("id", &Sample::id, cbor::byte_array_32),
                            field("threshold", &Sample::threshold),
                            field("chain_code", &Sample::chain_code, cbor::byte_array_32),
                            field("name", &Sample::name), field("kind", &Sample::kind),
                            field("live", &Sample::live),
                            field("package", &Sample::package, cbor::byte_list),
                            field("keys", &Sample::keys, cbor::vec_byte_array_33),
                            field("ids", &Sample::ids, cbor::vec_byte_array_32),
                            field("party_ranks", &Sample::party_ranks, cbor::option_party_ranks),
                            field("epoch", &Sample::epoch).default_if_missing());
    }
};

// Two required one-byte fields, just enough to tell duplicate, missing and reordered keys apart.
// Having two names also exercises the "`a` or `b`" form of the unknown-field message.
struct Pair {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    bool operator==(const Pair&) const = default;
    static constexpr auto cbor_record() {
        return cbor::record("Pair", cbor::field("a", &Pair::a), cbor::field("b", &Pair::b));
    }
};

// A single field makes the unknown-field message use its shortest form, one name with neither "or"
// nor "one of".
struct Single {
    std::uint8_t only = 0;
    static constexpr auto cbor_record() {
        return cbor::record("Single", cbor::field("only", &Single::only));
    }
};

// RFC 8949 Appendix A's {_ "a": 1, "b": [_ 2, 3]} read as a record.
struct AB {
    std::uint64_t a = 0;
    // No codec is named here, so this takes the default for `Bytes`, which reads a list of
    // integers such as [2, 3] as well as a byte string.
    Bytes b;
    static constexpr auto cbor_record() {
        return cbor::record("AB", cbor::field("a", &AB::a), cbor::field("b", &AB::b));
    }
};
// Serves as the second element of a tuple, to show that a record can be read inside another
// container.
struct OnlyB {
    std::string b;
    static constexpr auto cbor_record() {
        return cbor::record("OnlyB", cbor::field("b", &OnlyB::b));
    }
};

// A roster whose absence is written as null rather than left out.
struct NullRoster {
    std::optional<std::vector<cbor::RankEntry>> party_ranks;
    // `null_when_absent` changes what is written: the key stays and holds f6. Reading is as
    // lenient as for other optionals, so a missing key also gives an absent roster.
    static constexpr auto cbor_record() {
        return cbor::record("NullRoster", cbor::field("party_ranks", &NullRoster::party_ranks,
                                                      cbor::option_party_ranks)
                                              .null_when_absent());
    }
};

// A hand-written writer that reports a failure.
struct Unwritable {
    // Failure is recorded on the writer instead of being returned, since this function returns
    // nothing; `cbor_to_vec` later turns it into an error holding this text.
    static void cbor_write(cbor::Writer& w, const Unwritable&) { w.fail("value has no encoding"); }
    static cbor::ReadResult<Unwritable> cbor_read(cbor::Reader&) {
        return cbor::read_fail("never read");
    }
    static constexpr std::string_view cbor_expecting = "struct Unwritable";
};

ByteArray<32> a32(std::uint8_t v) {
    ByteArray<32> a{};
    a.fill(v);
    return a;
}
// Filled with `v` except for the first byte, which is 02. So `a33(1)` is 02 followed by 32 bytes
// of 01, and differs from `Bytes(33, 1)`, which some list tests use instead.
ByteArray<33> a33(std::uint8_t v) {
    ByteArray<33> a{};
    a.fill(v);
    a[0] = 0x02;
    return a;
}

// The same 33 bytes as `a33(v)`, in the type the byte-assembling helpers take, so expected
// encodings match the keys stored in records.
Bytes b33(std::uint8_t v) {
    const auto a = a33(v);
    return Bytes(a.begin(), a.end());
}

// The common starting value. Both optionals stay absent, so 9 of the 11 fields are written and the
// map head is a9. `epoch` is last and below 24, so its value is a single final byte, which lets a
// test cut it off the end.
Sample sample() {
    Sample s;
    s.id = a32(7);
    s.threshold = 2;
    s.name = "group";
    s.kind = Kind::New;
    s.live = true;
    // Chosen around the point where an integer stops fitting in its head byte: 0 and 23 take one
    // byte each, 24 and 255 take two. The list encodes as 84 00 17 18 18 18 ff, seven bytes.
    s.package = {0, 23, 24, 255};
    s.keys = {a33(1), a33(2)};
    s.ids = {a32(9)};
    s.epoch = 5;
    return s;
}

// Reads one value and insists that it uses up the input. Without the end check, a value followed
// by stray bytes would count as a success, since a single read stops after its own item.
template <class T>
cbor::ReadResult<T> read_all(const Bytes& b) {
    cbor::Reader r(b);
    auto v = cbor::read<T>(r);
    // Testing `v` first keeps the reader's own error; "trailing" is reported only when the value
    // itself was read successfully.
    if (v && !r.at_end()) return cbor::read_fail("trailing");
    return v;
}

// Gives just the message, for comparison with the expected text. A value that is wrongly accepted
// yields "<accepted>", so the mismatch shows up in the test output instead of dereferencing a
// missing error.
template <class T>
std::string read_error(const Bytes& b) {
    auto v = read_all<T>(b);
    if (v) return "<accepted>";
    return v.error().message;
}

// Writes a head with no content after it. That makes it possible to test lengths such as 2^64 - 1,
// for which no real string or list could be built, and to start a list whose elements are added
// separately.
Bytes head_of(cbor::Major major, std::uint64_t arg) {
    crypto::WipingVector out;
    cbor::Writer w(out);
    w.put_head(major, arg);
    return Bytes(out.begin(), out.end());
}

}  // namespace

// ---- writer heads ------------------------------------------------------------------

TEST(CborWriter, HeadsMatchRfc8949AppendixAAtEveryBoundary) {
    // The pairs sit on both sides of each change in head width: 23 and 24, 255 and 256, 65535 and
    // 65536, 2^32 - 1 and 2^32. An off-by-one in the writer's choice of width would show at one of
    // them.
    const std::vector<std::pair<std::uint64_t, std::string>> uints = {
        {0, "00"},
        {1, "01"},
        {10, "0a"},
        {23, "17"},
        {24, "1818"},
        {25, "1819"},
        {100, "1864"},
        {255, "18ff"},
        {256, "190100"},
        {1000, "1903e8"},
        {65535, "19ffff"},
        {65536, "1a00010000"},
        {1000000, "1a000f4240"},
        {4294967295ULL, "1affffffff"},
        {4294967296ULL, "1b0000000100000000"},
        {1000000000000ULL, "1b000000e8d4a51000"},
        {18446744073709551615ULL, "1bffffffffffffffff"},
    };
    for (const auto& [v, h] : uints) {
        EXPECT_EQ(crypto::to_hex(head_of(cbor::Major::Unsigned, v)), h) << v;
        // The same argument forms are used for every length.
        auto lead = [&](std::uint8_t major) {
            // The major type fills the top three bits of the first byte, and unsigned integers
            // have type 0, so OR-ing in another type gives its head. For 24 as a byte-string
            // length, 18 | (2 << 5) is 58, giving 58 18; the argument bytes do not change.
            Bytes e = hex(h);
            e[0] = static_cast<std::uint8_t>(e[0] | (major << 5));
            return crypto::to_hex(e);
        };
        EXPECT_EQ(crypto::to_hex(head_of(cbor::Major::Bytes, v)), lead(2));
        EXPECT_EQ(crypto::to_hex(head_of(cbor::Major::Text, v)), lead(3));
        EXPECT_EQ(crypto::to_hex(head_of(cbor::Major::Array, v)), lead(4));
        EXPECT_EQ(crypto::to_hex(head_of(cbor::Major::Map, v)), lead(5));
        // And read back, whatever the width.
        auto back = read_all<std::uint64_t>(hex(h));
        // The readers and writer are checked against the same hex, so they cannot agree with each
        // other on a wrong form.
        ASSERT_TRUE(back) << h;
        EXPECT_EQ(*back, v);
    }
    // Appendix A's strings and containers.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::string(""))), "60");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::string("IETF"))), "6449455446");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::string("\xc3\xbc"))), "62c3bc");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(Bytes{})), "80");
    // `Bytes` is written as a list of integers, not as a byte string: 83 and then one item per
    // byte. The fixed-length array below is the one that becomes a byte string, headed 58 20 for
    // its 32 bytes.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(Bytes{1, 2, 3})), "83010203");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(ByteArray<32>{})), "5820" + std::string(64, '0'));
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(true)), "f5");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(false)), "f4");
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::optional<bool>{})), "f6");
    // A small array of values, written from references without copying them.
    const std::string kind = "mock";
    const Bytes key = {1, 2};
    // A tuple becomes a list of its elements: 82 for two, 64 and "mock", then 82 01 02 for the
    // byte list.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::tie(kind, key))), "82646d6f636b820102");
    auto pair = read_all<std::tuple<std::string, Bytes>>(hex("82646d6f636b420102"));
    ASSERT_TRUE(pair);
    // The input holds the second element as the byte string 42 01 02, not the list the writer
    // produces, and it still gives the same `Bytes`.
    EXPECT_EQ(std::get<1>(*pair), key);
    using Pair2 = std::tuple<std::string, Bytes>;
    // The head announces one element, and the byte after it is a text head whose content is cut
    // off. Getting the length message rather than an end-of-input one shows that the count is
    // refused before the element is read.
    EXPECT_EQ(read_error<Pair2>(hex("8161")), "invalid length 1, expected a tuple of size 2");
    // [1, 2, ..., 25] as a byte list: the array head takes two bytes.
    Bytes seq;
    for (std::uint8_t i = 1; i <= 25; ++i) seq.push_back(i);
    // 25 needs the head 98 19. The values 1 to 23 take one byte each, while 24 and 25 take two, so
    // the whole is 2 + 23 + 4 = 29 bytes.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(seq)),
              "98190102030405060708090a0b0c0d0e0f101112131415161718181819");
}

TEST(CborWriter, LongerHeadsAreReadButNeverWritten) {
    auto v = read_all<std::uint8_t>(hex("1b0000000000000001"));
    ASSERT_TRUE(v);
    // The value must fit the target type, not the width of its head: a nine-byte head holding 1
    // fits a `uint8_t`.
    EXPECT_EQ(*v, 1);
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(std::uint8_t{1})), "01");
}

// ---- reader: RFC 8949 Appendix A items ------------------------------------------------

TEST(CborReader, AcceptsAppendixAIndefiniteAndTaggedItemsWhereAllowed) {
    // (_ h'0102', h'030405') as a byte list.
    auto bytes = read_all<Bytes>(hex("5f42010243030405ff"));
    ASSERT_TRUE(bytes);
    // The chunks 42 01 02 and 43 03 04 05 are joined in order, and the final ff ends the string
    // without becoming part of it.
    EXPECT_EQ(*bytes, (Bytes{1, 2, 3, 4, 5}));
    // (_ "strea", "ming").
    auto text = read_all<std::string>(hex("7f657374726561646d696e67ff"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "streaming");
    // [_ ] and [_ 1, 2] as byte lists.
    EXPECT_EQ(*read_all<Bytes>(hex("9fff")), Bytes{});
    EXPECT_EQ(*read_all<Bytes>(hex("9f0102ff")), (Bytes{1, 2}));
    // {_ "a": 1, "b": [_ 2, 3]}.
    auto ab = read_all<AB>(hex("bf61610161629f0203ffff"));
    // Two breaks end this input: the first closes the list in `b`, the second the map itself. A
    // reader that confused them would leave a byte over or run off the end.
    ASSERT_TRUE(ab) << ab.error().message;
    EXPECT_EQ(ab->a, 1u);
    EXPECT_EQ(ab->b, (Bytes{2, 3}));
    // ["a", {_ "b": "c"}].
    auto t = read_all<std::tuple<std::string, OnlyB>>(hex("826161bf61626163ff"));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(std::get<0>(*t), "a");
    EXPECT_EQ(std::get<1>(*t).b, "c");
    // Tagged items read as if untagged.
    EXPECT_EQ(*read_all<std::string>(hex("c074323031332d30332d32315432303a30343a30305a")),
              "2013-03-21T20:04:00Z");
    EXPECT_EQ(*read_all<std::uint32_t>(hex("c11a514b67b0")), 1363896240u);
    EXPECT_EQ(*read_all<Bytes>(hex("d74401020304")), (Bytes{1, 2, 3, 4}));
    // The tagged byte string happens to hold an encoded text. The tag does not make the reader
    // decode it, so the five inner bytes come back as they are.
    EXPECT_EQ(*read_all<Bytes>(hex("d818456449455446")), hex("6449455446"));
    EXPECT_EQ(*read_all<std::string>(hex("d82076687474703a2f2f7777772e6578616d706c652e636f6d")),
              "http://www.example.com");
    // Tags before a map, a key and a fixed-length value.
    auto p = read_all<Pair>(hex("c6a2d861616101c7616218ff"));
    // c6 stands before the map, d8 61 before the key "a" and c7 before the key "b". The value 18
    // ff is 255, the largest that `b` can hold.
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, (Pair{1, 255}));
}

TEST(CborReader, SkipsEveryAppendixAItemAsAnUnknownValue) {
    // Covers integers, big numbers, floats of each width including infinities and NaN, simple
    // values, tags, strings, and definite and indefinite containers. Few of these could be stored
    // in a record field here, which is why they are passed as the value of a key the record does
    // not know.
    const char* items[] = {
        "00",
        "17",
        "1818",
        "1bffffffffffffffff",
        "c249010000000000000000",
        "3bffffffffffffffff",
        "c349010000000000000000",
        "20",
        "3903e7",
        "f90000",
        "f98000",
        "f93c00",
        "fb3ff199999999999a",
        "f93e00",
        "f97bff",
        "fa47c35000",
        "fa7f7fffff",
        "fb7e37e43c8800759c",
        "fa33800000",
        "f90400",
        "fbc010666666666666",
        "f97c00",
        "f97e00",
        "f9fc00",
        "fa7f800000",
        "fa7fc00000",
        "fb7ff0000000000000",
        "f4",
        "f5",
        "f6",
        "f7",
        "f0",
        "f8ff",
        "c074323031332d30332d32315432303a30343a30305a",
        "c11a514b67b0",
        "c1fb41d452d9ec200000",
        "d74401020304",
        "d818456449455446",
        "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
        "40",
        "4401020304",
        "60",
        "6161",
        "6449455446",
        "62225c",
        "62c3bc",
        "63e6b0b4",
        "64f0908591",
        "80",
        "83010203",
        "8301820203820405",
        "98190102030405060708090a0b0c0d0e0f101112131415161718181819",
        "a0",
        "a201020304",
        "a26161016162820203",
        "826161a161626163",
        "a56161614161626142616361436164614461656145",
        "5f42010243030405ff",
        "7f657374726561646d696e67ff",
        "9fff",
        "9f018202039f0405ffff",
        "9f01820203820405ff",
        "83018202039f0405ff",
        "83019f0203ff820405",
        "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
        "bf61610161629f0203ffff",
        "826161bf61626163ff",
        "bf6346756ef563416d7421ff",
    };
    // A broadcast message whose extra key "x" carries the item.
    const Bytes prefix = cat(hex("a4"), tstr("round"), hex("01"), tstr("sender"), bstr(b33(3)),
                             tstr("data"), hex("80"), tstr("x"));
    // The prefix opens a map of four entries and ends right after the key "x", so the item
    // completes it. If skipping stopped too early or went too far, `read_all` would report
    // trailing bytes or a read error.
    for (const char* item : items) {
        auto m = read_all<message::ProtocolMessage>(cat(prefix, hex(item)));
        ASSERT_TRUE(m) << item << ": " << m.error().message;
        EXPECT_EQ(m->round, 1);
    }
}

TEST(CborReader, RefusesMalformedInputWithoutCrashing) {
    // The notes beside the entries name the defect in each. The inputs cover a bad head, a bad
    // chunk, a length past the end, a missing item, and a break where a value is due.
    const char* bad[] = {
        "",              // nothing
        "18",            // argument cut short
        "1c",            // reserved additional information
        "1f",            // indefinite integer
        "3f",            // indefinite negative integer
        "df",            // indefinite tag
        "ff",            // lone break
        "f818",          // simple value below 32 in two bytes
        "5f00ff",        // integer chunk in a byte string
        "7f4100ff",      // byte chunk in a text string
        "5f5f4100ffff",  // nested indefinite chunk
        "5affffffff00",  // length beyond the input
        "81",            // array cut short
        "9f01",          // indefinite array without break
        "a10161",        // map cut short
        "bf61610161ff",  // break in place of a value
        "c6",            // tag without item
        "c6ff",          // tag before a break
    };
    // Each input goes through a typed read and a plain skip. The typed read might refuse some of
    // them merely for not being a list, as with "5f00ff"; the skip accepts any well-formed item,
    // so its failure shows that the structure itself is rejected.
    for (const char* h : bad) {
        auto v = read_all<std::tuple<AB>>(hex(h));
        EXPECT_FALSE(v) << h;
        const Bytes input = hex(h);
        cbor::Reader r(input);
        EXPECT_FALSE(r.skip()) << h;
    }
    // Offsets count from zero: 5f is at 0 and the integer that cannot be a chunk is at 1.
    EXPECT_EQ(read_error<Bytes>(hex("5f00ff")),
              "malformed CBOR: invalid chunk in indefinite-length string at offset 1");
    EXPECT_EQ(read_error<std::uint8_t>(hex("")), "unexpected end of input");
    // c3 opens a two-byte character and must be followed by a byte from 80 to bf; 28 is not one.
    EXPECT_EQ(read_error<std::string>(hex("62c328")), "invalid UTF-8 in text string");
    // The two chunks hold c3 and bc, which together would spell one valid character. Text is
    // checked chunk by chunk, so a character split across chunks is refused.
    EXPECT_EQ(read_error<std::string>(hex("7f61c361bcff")), "invalid UTF-8 in text string");
}

// ---- reader rules -------------------------------------------------------------------

TEST(CborReader, RefusalTextsForScalars) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Each `got` is computed while this list is built. A wrong kind of item is worded as what was
    // found and then what was expected, while a number of the right kind but outside the range has
    // its own text: 20 is -1, and 19 01 00 is 256, one more than a `u8` holds. The 64-byte case,
    // headed 98 40, has the right number of bytes but is a list, which a fixed-length value does
    // not take.
    const std::vector<Case> cases = {
        // A record must be a map.
        {read_error<Pair>(hex("8101")), "invalid type: sequence, expected map"},
        {read_error<Pair>(hex("f6")), "invalid type: null, expected map"},
        // Unsigned integers.
        {read_error<std::uint8_t>(hex("20")), "unexpected negative integer"},
        {read_error<std::uint8_t>(hex("190100")), "integer too large"},
        {read_error<std::uint16_t>(hex("1a00010000")), "integer too large"},
        {read_error<std::uint32_t>(hex("1b0000000100000000")), "integer too large"},
        {read_error<std::uint8_t>(hex("6161")), "invalid type: string, expected u8"},
        {read_error<std::uint16_t>(hex("f93c00")),
         "invalid type: floating point `1`, expected u16"},
        // Text.
        {read_error<std::string>(hex("01")), "invalid type: integer `1`, expected a string"},
        // Fixed-length bytes.
        {read_error<ByteArray<32>>(bstr(filled(31, 1))), "invalid length 31, expected 32 bytes"},
        {read_error<ByteArray<33>>(bstr(filled(34, 1))), "invalid length 34, expected 33 bytes"},
        {read_error<ByteArray<64>>(cat(hex("9840"), filled(64, 1))),
         "invalid type: sequence, expected 64 bytes"},
        // Variable-length bytes.
        {read_error<Bytes>(hex("8120")), "unexpected negative integer"},
        {read_error<Bytes>(hex("81190100")), "integer too large"},
        {read_error<Bytes>(hex("8160")), "invalid type: string, expected u8"},
        {read_error<Bytes>(hex("a0")), "invalid type: map, expected a byte list"},
        // Booleans.
        {read_error<bool>(hex("01")), "invalid type: integer `1`, expected a boolean"},
        {read_error<bool>(hex("f6")), "invalid type: null, expected a boolean"},
        // Enums without data.
        {read_error<Kind>(hex("01")), "invalid type: integer `1`, expected enum"},
        {read_error<Kind>(hex("4161")), "invalid type: byte array, expected enum"},
        {read_error<Kind>(hex("80")), "invalid type: sequence, expected enum"},
        {read_error<Kind>(hex("f5")), "invalid type: boolean `true`, expected enum"},
        {read_error<Kind>(tstr("old")), "unknown variant `old`, expected `preserved` or `new`"},
    };
    // The index in a failure message counts from zero in the list above.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
    // An indefinite byte string is not a fixed-length value.
    Bytes indefinite = cat(hex("5f5820"), filled(32, 0), hex("ff"));
    // The single chunk holds exactly 32 bytes, so the length would fit; it is the chunked form
    // that a fixed-length value refuses.
    EXPECT_EQ(read_error<ByteArray<32>>(indefinite),
              "invalid type: indefinite-length byte array, expected 32 bytes");
    // The name arrives as the chunks "ne" and "w". Variant names may be split like this, unlike
    // record keys, which must come in one piece.
    EXPECT_EQ(*read_all<Kind>(hex("7f626e656177ff")), Kind::New);
    EXPECT_EQ(*read_all<bool>(hex("f4")), false);
}

TEST(CborReader, RecordKeys) {
    // Keys of other kinds, and keys beyond the scratch.
    EXPECT_EQ(read_error<Pair>(hex("a10101")), "invalid type: integer `1`, expected str or bytes");
    // The key is a complete, well-formed map, so the refusal is about its kind and not about
    // damaged input.
    EXPECT_EQ(read_error<Pair>(hex("a1bf616101ff01")), "invalid type: map, expected str or bytes");
    EXPECT_EQ(read_error<Pair>(hex("a17f6161ff01")),
              "invalid type: indefinite-length string, expected str or bytes");
    // The limit applies to the announced key length. 4097 is one too many, so the key is refused
    // for its size and its text is left out of the message.
    EXPECT_EQ(read_error<Pair>(cat(hex("a1"), tstr(std::string(4097, 'k')), hex("01"))),
              "invalid length 4097, expected str or bytes of at most 4096 bytes");
    // 4096 is still allowed, so this key gets as far as the name lookup and fails there, with its
    // full text in the message.
    EXPECT_EQ(read_error<Pair>(cat(hex("a1"), tstr(std::string(4096, 'k')), hex("01"))),
              "unknown field `" + std::string(4096, 'k') + "`, expected `a` or `b`");
    // A byte-string key reads like the text of the same bytes.
    auto p = read_all<Pair>(cat(hex("a2"), bstr({'b'}), hex("02"), tstr("a"), hex("01")));
    // The input lists "b" before "a" and spells "b" as a byte string, so this checks the key's
    // form and the free order together.
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Pair{1, 2}));
    // Unknown keys name the record's fields in each list form.
    EXPECT_EQ(read_error<Single>(cat(hex("a1"), tstr("x"), hex("01"))),
              "unknown field `x`, expected `only`");
    // Two names are joined by "or"; from three on, the message switches to "one of" and a
    // comma-separated list, as with `Sample` below.
    EXPECT_EQ(read_error<Pair>(cat(hex("a1"), tstr("x"), hex("01"))),
              "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(read_error<Sample>(cat(hex("a1"), tstr("x"), hex("01"))),
              "unknown field `x`, expected one of `id`, `threshold`, `chain_code`, `name`, `kind`, "
              "`live`, "
              "`package`, `keys`, `ids`, `party_ranks`, `epoch`");
    // A byte-string key that is not UTF-8 is shown with replacement characters.
    EXPECT_EQ(read_error<Single>(cat(hex("a1"), bstr({'x', 0xff}), hex("01"))),
              "unknown field `x\xef\xbf\xbd`, expected `only`");
    // The second key is refused before its value is read (here a
    // value that is not even well-formed).
    EXPECT_EQ(read_error<Pair>(
                  cat(hex("a3"), tstr("a"), hex("01"), tstr("b"), hex("02"), tstr("a"), hex("1c"))),
              "duplicate field `a`");
    // The first "b" is text and the second a byte string. Both stand for the same field, so
    // changing the kind of key does not get a second value in.
    EXPECT_EQ(read_error<Pair>(cat(hex("a2"), tstr("b"), hex("01"), bstr({'b'}), hex("01"))),
              "duplicate field `b`");
    // The first missing field in field order.
    EXPECT_EQ(read_error<Pair>(hex("a0")), "missing field `a`");
    EXPECT_EQ(read_error<Pair>(cat(hex("a1"), tstr("a"), hex("01"))), "missing field `b`");
    // Ten names come after `id` in the field order and most are missing too, but one message is
    // given, for the first.
    EXPECT_EQ(read_error<Sample>(hex("a0")), "missing field `id`");
    // Any order, definite or indefinite.
    auto q = read_all<Pair>(cat(hex("bf"), tstr("b"), hex("02"), tstr("a"), hex("01"), hex("ff")));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Pair{1, 2}));
}

TEST(CborReader, NestingBudgetIs256Levels) {
    // Record map (one level) plus an unknown key's value of n nested arrays.
    auto message_with = [](std::size_t arrays) {
        // Makes `arrays` lists inside each other: 81 opens a list of one element, and the closing
        // 80 is the empty innermost one. With 3 this gives 81 81 80. The count must be at least 1,
        // or the subtraction wraps around.
        Bytes nested(arrays - 1, 0x81);
        nested.push_back(0x80);
        return cat(hex("a4"), tstr("round"), hex("01"), tstr("sender"), bstr(Bytes(33, 2)),
                   tstr("data"), hex("80"), tstr("x"), nested);
    };
    // The record's own map uses one level, so 255 lists reach 256 in total and pass. The next line
    // adds one list, reaches 257 and is refused.
    EXPECT_TRUE(read_all<message::ProtocolMessage>(message_with(255)));
    EXPECT_EQ(read_error<message::ProtocolMessage>(message_with(256)), "recursion limit exceeded");
    // The same budget for values that are read rather than skipped.
    Bytes deep_list(255, 0x81);
    // Here no record surrounds the lists, so they have the whole budget: 255 bytes of 81 and one
    // 80 make exactly 256 levels.
    deep_list.push_back(0x80);
    cbor::Reader r(deep_list);
    EXPECT_TRUE(r.skip());
    Bytes too_deep(256, 0x81);
    // 256 bytes of 81 plus this one make 257 levels, one over the budget.
    too_deep.push_back(0x80);
    cbor::Reader r2(too_deep);
    EXPECT_EQ(r2.skip().error().message, "recursion limit exceeded");
    Bytes maps;
    // Wraps the previous result in a map with the single key "k". The first pass makes the
    // innermost empty map, so 257 passes give 257 levels, and maps are shown to count just like
    // lists.
    for (int i = 0; i < 257; ++i) maps = i == 0 ? hex("a0") : cat(hex("a1"), tstr("k"), maps);
    cbor::Reader r3(maps);
    EXPECT_EQ(r3.skip().error().message, "recursion limit exceeded");
}

// ---- records: writer conventions ------------------------------------------------------

TEST(CborRecord, WritesKeysInFieldOrderAndLeavesOutAbsentOptionals) {
    Sample s = sample();
    const Bytes want =
        cat(hex("a9"),  // 9 entries: chain_code and party_ranks are absent
            tstr("id"), bstr(Bytes(32, 7)), tstr("threshold"), hex("02"), tstr("name"),
            tstr("group"), tstr("kind"), tstr("new"), tstr("live"), hex("f5"), tstr("package"),
            hex("8400171818 18ff"), tstr("keys"), hex("82"), bstr(b33(1)), bstr(b33(2)),
            tstr("ids"), hex("81"), bstr(Bytes(32, 9)), tstr("epoch"), hex("05"));
    // Comparing hex strings instead of byte vectors makes a failure readable.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(s)), crypto::to_hex(want));

    s.chain_code = a32(1);
    s.party_ranks = std::vector<cbor::RankEntry>{{a33(4), types::share_rank::ShareRank(3)}};
    auto full = *cbor::cbor_to_vec(s);
    // With both optionals set, all 11 fields are written, and a0 | 11 is ab. The head count has to
    // follow the entries really written, not the fields declared.
    EXPECT_EQ(full[0], 0xab);
    // 81 opens a roster of one entry and a2 an entry of two keys, with `auth_key` written before
    // `rank`.
    const Bytes roster = cat(tstr("party_ranks"), hex("81a2"), tstr("auth_key"), bstr(b33(4)),
                             tstr("rank"), hex("03"));
    // Looks for the roster anywhere in the output, so this check does not depend on the sizes of
    // the fields before it.
    EXPECT_NE(std::search(full.begin(), full.end(), roster.begin(), roster.end()), full.end());
}

TEST(CborRecord, RoundTripsThroughBothReaders) {
    // The first pass leaves the optionals absent; the second fills them and empties `package`,
    // which also covers an empty list.
    for (bool full : {false, true}) {
        Sample s = sample();
        if (full) {
            s.chain_code = a32(1);
            // The keys are deliberately not in ascending order, so a reader or writer that sorted
            // the roster would fail the comparison. The ranks 255 and 0 are the ends of the
            // one-byte range.
            s.party_ranks =
                std::vector<cbor::RankEntry>{{a33(9), types::share_rank::ShareRank(255)},
                                             {a33(4), types::share_rank::ShareRank(0)}};
            s.package.clear();
        }
        auto bytes = *cbor::cbor_to_vec(s);
        // The cap is exactly the payload's size, which must still be accepted.
        auto capped = cbor::cbor_from_slice_with_max<Sample>(bytes, "a sample", bytes.size());
        ASSERT_TRUE(capped) << capped.error().to_string();
        EXPECT_EQ(*capped, s);
        auto canonical = cbor::cbor_from_slice_canonical<Sample>("sample", "stored sample", bytes);
        ASSERT_TRUE(canonical) << canonical.error().to_string();
        EXPECT_EQ(*canonical, s);
        // Equal values are not enough for stored data: encoding the result again must also give
        // back the same bytes.
        EXPECT_EQ(*cbor::cbor_to_vec(*canonical), bytes);
    }
}

TEST(CborRecord, OptionalAndDefaultedFields) {
    const Bytes base = *cbor::cbor_to_vec(sample());
    // Null and undefined read as absent.
    for (const char* absent : {"f6", "f7"}) {
        Bytes with = base;
        // Two entries are added to the nine, so the head goes from a9 to ab. Without that the map
        // would end early and leave the new entries as trailing bytes. They can simply go at the
        // end, since this reader takes keys in any order.
        with[0] = 0xab;
        with = cat(with, tstr("chain_code"), hex(absent), tstr("party_ranks"), hex(absent));
        auto s = read_all<Sample>(with);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(*s, sample());
    }
    // A defaulted field may be missing; a required one may not.
    Sample no_epoch = sample();
    // Zero is what a missing `epoch` reads as, so the record read from the shortened bytes can be
    // compared with this one directly.
    no_epoch.epoch = 0;
    Bytes without = *cbor::cbor_to_vec(no_epoch);
    // One entry fewer, so a9 becomes a8. The count and the cut below must change together.
    without[0] = 0xa8;
    // Removes the last entry: six bytes for the key (65 and "epoch") and one for the value 0. This
    // works because `epoch` is the last field and its value fits in one byte.
    without.resize(without.size() - tstr("epoch").size() - 1);
    auto s = read_all<Sample>(without);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, no_epoch);
    // A null-when-absent roster writes null and reads it back.
    NullRoster n;
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(n)),
              crypto::to_hex(cat(hex("a1"), tstr("party_ranks"), hex("f6"))));
    EXPECT_FALSE(read_all<NullRoster>(*cbor::cbor_to_vec(n))->party_ranks);
    // The key may also be missing altogether, although the writer of this record does not leave it
    // out.
    EXPECT_FALSE(read_all<NullRoster>(hex("a0"))->party_ranks);
    // The roster codec on its own.
    std::optional<std::vector<cbor::RankEntry>> none;
    // Outside a record there is no key to leave out, so an absent roster has to be written as
    // null.
    EXPECT_EQ(crypto::to_hex(*cbor::cbor_to_vec(none, cbor::option_party_ranks)), "f6");
}

TEST(CborRecord, RankEntry) {
    const Bytes key = b33(5);
    // `extra` goes between the two known keys and must be exactly one key with its value, because
    // the head rises only from a2 to a3.
    auto entry = [&](const Bytes& rank, const Bytes& extra = {}) {
        return cat(extra.empty() ? hex("a2") : hex("a3"), tstr("auth_key"), bstr(key), extra,
                   tstr("rank"), rank);
    };
    auto e = read_all<cbor::RankEntry>(entry(hex("18ff")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rank, types::share_rank::ShareRank(255));
    // 19 01 00 is 256, one past the highest rank of 255.
    EXPECT_EQ(read_error<cbor::RankEntry>(entry(hex("190100"))), "integer too large");
    // Unknown keys are skipped here, while a refusing record refuses them.
    auto skipped =
        read_all<cbor::RankEntry>(entry(hex("01"), cat(tstr("note"), hex("a1616182f6f7"))));
    // The value skipped under "note" is the map {"a": [null, undefined]}. `rank` comes after it,
    // so reading 1 below shows that the skip ended at the right byte.
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(skipped->rank.value, 1);
    EXPECT_EQ(read_error<cbor::RankEntry>(cat(hex("a0"))), "missing field `auth_key`");
    EXPECT_EQ(read_error<cbor::RankEntry>(cat(hex("a1"), tstr("auth_key"), bstr(key))),
              "missing field `rank`");
    // `auth_key` is missing here too, but the duplicate is met while the map is being read, and
    // missing fields are reported once the map has ended.
    EXPECT_EQ(read_error<cbor::RankEntry>(
                  cat(hex("a2"), tstr("rank"), hex("01"), tstr("rank"), hex("02"))),
              "duplicate field `rank`");
    // Roster order is kept; a byte string in place of the roster is refused at its first byte.
    using Roster = std::optional<std::vector<cbor::RankEntry>>;
    auto roster = cbor::cbor_from_slice_with_max<Roster>(
        cat(hex("82"), entry(hex("02")), entry(hex("01"))), "r", 1000, cbor::option_party_ranks);
    ASSERT_TRUE(roster);
    EXPECT_EQ((*roster)->at(0).rank.value, 2);
    EXPECT_EQ((*roster)->at(1).rank.value, 1);
    const Bytes short_bytes = hex("4105");
    cbor::Reader r(short_bytes);
    // A byte string in place of a list is treated as a list of its bytes, so the first element is
    // the integer 5, which is not a record.
    EXPECT_EQ(cbor::read<Roster>(r, cbor::option_party_ranks).error().message,
              "invalid type: integer `5`, expected struct RankEntry");
    EXPECT_EQ(types::share_rank::ShareRank(7).to_string(), "7");
    // `to_string` gives the bare number, and `debug_string` adds the type name around it.
    EXPECT_EQ(types::share_rank::ShareRank(7).debug_string(), "ShareRank(7)");
}

// ---- lists ----------------------------------------------------------------------------

TEST(CborList, BoundedKeyAndIdLists) {
    // Builds a list of `n` keys with either a counted head or the open form 9f ... ff, so that
    // both can be held to the same limit. Each key is filled with its own index, which keeps the
    // elements distinct.
    auto keys = [](std::size_t n, bool definite) {
        Bytes out = definite ? head_of(cbor::Major::Array, n) : hex("9f");
        for (std::size_t i = 0; i < n; ++i)
            out = cat(out, bstr(Bytes(33, static_cast<std::uint8_t>(i))));
        return definite ? out : cat(out, hex("ff"));
    };
    using Keys = std::vector<ByteArray<33>>;
    using Ids = std::vector<ByteArray<32>>;
    auto read_keys = [](const Bytes& b) {
        cbor::Reader r(b);
        return cbor::read<Keys>(r, cbor::vec_byte_array_33);
    };
    // The open form does not announce its length, so the limit cannot rest on the head alone. Both
    // forms must give the same message, with 11 as the length.
    for (bool definite : {true, false}) {
        auto ten = read_keys(keys(10, definite));
        ASSERT_TRUE(ten);
        EXPECT_EQ(ten->size(), 10u);
        EXPECT_EQ(read_keys(keys(11, definite)).error().message,
                  "invalid length 11, expected array of 33-byte arrays");
    }
    // Refused at the 11th element, before it is read: a head of 11 with ten elements and nothing
    // more.
    Bytes cut = keys(11, true);
    // An element is 35 bytes: the head 58 21 and 33 bytes of content. Cutting 35 removes the
    // eleventh entirely, so an attempt to read it would end in an end-of-input error instead of
    // the length message.
    cut.resize(cut.size() - 35);
    EXPECT_EQ(read_keys(cut).error().message,
              "invalid length 11, expected array of 33-byte arrays");

    // The same for 32-byte elements, whose limit is 64 and not 10. The two lists below stand on
    // either side of it.
    auto ids = [](std::size_t n) {
        Bytes out = head_of(cbor::Major::Array, n);
        for (std::size_t i = 0; i < n; ++i) out = cat(out, bstr(Bytes(32, 1)));
        return out;
    };
    const Bytes ids64 = ids(64), ids65 = ids(65);
    cbor::Reader r64(ids64);
    EXPECT_EQ(cbor::read<Ids>(r64, cbor::vec_byte_array_32)->size(), 64u);
    cbor::Reader r65(ids65);
    EXPECT_EQ(cbor::read<Ids>(r65, cbor::vec_byte_array_32).error().message,
              "invalid length 65, expected array of 32-byte arrays");
    // The writer writes what it is given; the reader refuses it.
    Keys eleven(11, a33(1));
    // Writing must succeed here, as the result is dereferenced at once; the limit is met only when
    // the bytes are read back.
    auto written = *cbor::cbor_to_vec(eleven, cbor::vec_byte_array_33);
    EXPECT_FALSE(read_keys(written));

    // Byte strings in place of a list: empty is the empty list; otherwise the first byte is
    // refused.
    EXPECT_TRUE(read_keys(hex("40"))->empty());
    // A chunked byte string with no chunks counts as empty too, just like 40.
    EXPECT_TRUE(read_keys(hex("5fff"))->empty());
    // The bytes are taken as integers, so the first element is 2 where a 33-byte string is due.
    EXPECT_EQ(read_keys(hex("420203")).error().message,
              "invalid type: integer `2`, expected 33 bytes");
    EXPECT_EQ(read_keys(hex("a0")).error().message,
              "invalid type: map, expected array of 33-byte arrays");
    // A 33-byte element given as an array of 33 integers.
    Bytes as_ints = cat(hex("819821"), Bytes(33, 1));
    // 81 opens the outer list, and 98 21 a list of 33 integers. The number of bytes is right, but
    // an element must be one byte string.
    EXPECT_EQ(read_keys(as_ints).error().message, "invalid type: sequence, expected 33 bytes");
    // Lists of integers take a byte string byte by byte.
    EXPECT_EQ(*read_all<std::vector<std::uint16_t>>(hex("420203")),
              (std::vector<std::uint16_t>{2, 3}));
    EXPECT_EQ(*read_all<std::vector<std::string>>(hex("8261616162")),
              (std::vector<std::string>{"a", "b"}));
}

// ---- entry points -----------------------------------------------------------------------

TEST(CborEntryPoints, SizeCap) {
    const Bytes bytes = *cbor::cbor_to_vec(sample());
    // A payload exactly as large as the cap is allowed.
    EXPECT_TRUE(cbor::cbor_from_slice_with_max<Sample>(bytes, "a sample", bytes.size()));
    // One byte over is refused before any reading: the bytes here would not even decode.
    Bytes garbage(bytes.size() + 1, 0xff);
    // ff is a lone break and cannot start a value, so a reader that got to see these bytes would
    // report a different error.
    auto over = cbor::cbor_from_slice_with_max<Sample>(garbage, "a sample", bytes.size());
    ASSERT_FALSE(over);
    // The sizes are taken from the encoding itself, so the expected text stays correct if
    // `sample()` grows or shrinks.
    const auto n = std::to_string(bytes.size());
    const auto n1 = std::to_string(bytes.size() + 1);
    EXPECT_EQ(over.error().to_string(), "validation error (cbor_payload): CBOR payload size " + n1 +
                                            " exceeds maximum " + n + " (expected <= " + n +
                                            ", got " + n1 + ")");
    auto big = cbor::cbor_from_slice_with_max<message::ProtocolMessage>(Bytes(70000, 0),
                                                                        "signing round", 65536);
    EXPECT_EQ(big.error().to_string(),
              "validation error (cbor_payload): CBOR payload size 70000 exceeds maximum 65536 "
              "(expected <= 65536, "
              "got 70000)");
    // An empty payload passes the cap and fails in the reader.
    auto empty = cbor::cbor_from_slice_with_max<Sample>(Bytes{}, "a sample", 10);
    EXPECT_EQ(empty.error().to_string(),
              "serialization error (deserialize, a sample): failed to deserialize a sample "
              "payload: unexpected end of "
              "input");
}

TEST(CborEntryPoints, ReaderFailuresAndTrailingBytesAreWordedPerReader) {
    Bytes bytes = *cbor::cbor_to_vec(sample());
    // 00 is a complete integer on its own. The sample before it still decodes, so the failure
    // comes purely from the check for leftover bytes.
    bytes.push_back(0x00);
    auto capped = cbor::cbor_from_slice_with_max<Sample>(bytes, "a sample", 1000);
    // The two readers class the same leftover byte differently: a validation error here, a
    // serialization error from the canonical reader below. Callers that branch on the kind depend
    // on this.
    EXPECT_EQ(capped.error().kind(), error::CryptoError::Kind::Validation);
    EXPECT_EQ(capped.error().to_string(),
              "validation error (cbor_payload): a sample payload contains trailing bytes (expected "
              "fully consumed "
              "CBOR payload, got trailing bytes present)");
    auto canonical = cbor::cbor_from_slice_canonical<Sample>("sample", "stored sample", bytes);
    EXPECT_EQ(canonical.error().kind(), error::CryptoError::Kind::Serialization);
    // This reader's context is the fixed word "cbor", and the payload is named by its second
    // argument. The first argument shows up in the error for non-canonical input instead.
    EXPECT_EQ(
        canonical.error().to_string(),
        "serialization error (deserialize, cbor): failed to decode stored sample: trailing bytes");

    const Bytes missing = hex("a0");
    EXPECT_EQ(cbor::cbor_from_slice_with_max<Sample>(missing, "a sample", 1000).error().to_string(),
              "serialization error (deserialize, a sample): failed to deserialize a sample "
              "payload: missing field `id`");
    EXPECT_EQ(cbor::cbor_from_slice_canonical<Sample>("sample", "stored sample", missing)
                  .error()
                  .to_string(),
              "serialization error (deserialize, cbor): failed to decode stored sample: missing "
              "field `id`");
}

TEST(CborEntryPoints, CanonicalReaderRefusesWhatTheCappedReaderAccepts) {
    const Sample s = sample();
    const Bytes canonical = *cbor::cbor_to_vec(s);
    // Indefinite-length map.
    Bytes indefinite = canonical;
    // bf drops the entry count, so the ff added next is needed to end the map. The nine entries in
    // between are untouched.
    indefinite[0] = 0xbf;
    indefinite.push_back(0xff);
    // Keys in another order: "threshold" moved to the end.
    Bytes reordered = cat(hex("a9"), tstr("id"), bstr(Bytes(32, 7)));
    const Bytes threshold = cat(tstr("threshold"), hex("02"));
    // The prefix built so far is 38 bytes: the head, the key "id" and its 34-byte value. The
    // threshold entry takes 11 more, so the rest of the canonical bytes starts at 49. The entry is
    // put back at the end, and the count stays at nine.
    reordered =
        cat(reordered,
            Bytes(canonical.begin() + static_cast<long>(reordered.size() + threshold.size()),
                  canonical.end()),
            threshold);
    // A null optional.
    Bytes with_null = canonical;
    // A tenth entry is added, so a9 becomes aa. It reads as absent and gives the same value, but
    // the writer would have left it out.
    with_null[0] = 0xaa;
    with_null = cat(with_null, tstr("chain_code"), hex("f6"));
    // A longer head than necessary, and a tag.
    Bytes long_head = cat(hex("b8 09"), Bytes(canonical.begin() + 1, canonical.end()));
    Bytes tagged = cat(hex("d818"), canonical);
    // A variable-length value as a byte string.
    Sample one = s;
    // As a byte string the package is 44 00 17 18 ff, five bytes; the list form below takes seven.
    // The replacement therefore changes the length, which is why it is done by erasing and
    // inserting.
    Bytes package_bytes = cat(tstr("package"), bstr(one.package));
    Bytes package_list = cat(tstr("package"), hex("8400171818 18ff"));
    Bytes as_bytestring = canonical;
    const auto at = std::search(as_bytestring.begin(), as_bytestring.end(), package_list.begin(),
                                package_list.end()) -
                    as_bytestring.begin();
    // A failed search gives the end position, which equals the size. Stopping here keeps the erase
    // below from running past the end.
    ASSERT_LT(static_cast<std::size_t>(at), as_bytestring.size());
    as_bytestring.erase(as_bytestring.begin() + at,
                        as_bytestring.begin() + at + static_cast<long>(package_list.size()));
    // The position is kept as an index and the iterator is taken afresh, because the erase above
    // invalidated iterators from that point on.
    as_bytestring.insert(as_bytestring.begin() + at, package_bytes.begin(), package_bytes.end());

    // Each variant decodes to the same value through the capped reader, so it is the form of the
    // bytes alone that makes the canonical reader refuse it.
    for (const Bytes* b :
         {&indefinite, &reordered, &with_null, &long_head, &tagged, &as_bytestring}) {
        auto accepted = cbor::cbor_from_slice_with_max<Sample>(*b, "a sample", 4096);
        ASSERT_TRUE(accepted) << accepted.error().to_string();
        EXPECT_EQ(*accepted, s);
        auto refused = cbor::cbor_from_slice_canonical<Sample>("sample", "stored sample", *b);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "validation error (sample): stored sample is not canonically encoded (expected "
                  "canonical CBOR "
                  "encoding, got non-canonical encoding)");
    }
}

namespace {
// Records what buffers contain at the moment they are freed. The observer is a plain function
// pointer and cannot carry state, so the results live in static members and stay there from one
// test to the next until they are reset.
struct FreedBuffers {
    // Guards against an empty success: if no buffer were observed, `all_zero` would stay true, but
    // this would stay at 0 and fail the size check.
    static inline std::size_t largest = 0;
    // Once false it stays false until a test resets it, so one unwiped buffer among many is enough
    // to fail.
    static inline bool all_zero = true;
    // Has to run before the memory is given back, since it reads the buffer's content.
    static void observe(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i)
            if (p[i] != 0) all_zero = false;
        largest = std::max(largest, size);
    }
};
}  // namespace

TEST(CborEntryPoints, CanonicalReaderWipesItsReEncoding) {
    Sample s = sample();
    s.package = Bytes(300, 0xab);  // a value that would be secret in a stored payload
    const Bytes bytes = *cbor::cbor_to_vec(s);
    // The second pass is refused as non-canonical, so wiping is checked on the early-return path
    // as well as on success.
    for (bool canonical : {true, false}) {
        Bytes input = bytes;
        if (!canonical) {
            input[0] = 0xbf;
            input.push_back(0xff);
        }
        FreedBuffers::largest = 0;
        FreedBuffers::all_zero = true;
        // Installed just around the call. Buffers freed by the setup or by later checks would
        // otherwise be counted as well.
        crypto::detail::free_observer = &FreedBuffers::observe;
        auto v = cbor::cbor_from_slice_canonical<Sample>("sample", "stored sample", input);
        crypto::detail::free_observer = nullptr;
        EXPECT_EQ(v.has_value(), canonical);
        // A freed buffer at least as large as the canonical encoding must have been seen, which a
        // small scratch buffer would not satisfy.
        EXPECT_GE(FreedBuffers::largest, bytes.size());
        EXPECT_TRUE(FreedBuffers::all_zero);
    }
}

TEST(CborList, SecretsGivenAsOneByteStringAreCopiedOnlyIntoAWipingBuffer) {
    // A list of secret 32-byte values (wallet seeds, say) given as one byte
    // string: refused at its first byte, and the copy made to look at it is
    // wiped before its memory is given back.
    using Secrets = std::vector<crypto::SecretArray<32>>;
    const Bytes input = bstr(Bytes(64, 0x5a));
    FreedBuffers::largest = 0;
    FreedBuffers::all_zero = true;
    crypto::detail::free_observer = &FreedBuffers::observe;
    cbor::Reader r(input);
    // The codec is put together from the element codec, and the elements are secret arrays, so the
    // list is read as 32-byte secrets even though the input is one 64-byte string.
    auto v = cbor::read<Secrets>(r, cbor::list_of(cbor::byte_array_32));
    crypto::detail::free_observer = nullptr;
    ASSERT_FALSE(v);
    // 90 is 5a, the first byte of the string, read as an integer where a 32-byte element is due.
    EXPECT_EQ(v.error().message, "invalid type: integer `90`, expected 32 bytes");
    // 64 is the length of the string's content, so this shows that the buffer holding the copy was
    // among those observed.
    EXPECT_GE(FreedBuffers::largest, 64u);
    EXPECT_TRUE(FreedBuffers::all_zero);
}

TEST(CborEntryPoints, WriterFailureBecomesASerializationError) {
    auto v = cbor::cbor_to_vec(Unwritable{});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(),
              "serialization error (serialize, cbor): value has no encoding");
    // The failure comes from an element inside a list and still fails the whole call, so no partly
    // written output is returned as a success.
    auto secret = cbor::cbor_to_secret(std::vector<Unwritable>(2));
    EXPECT_FALSE(secret);
}

// ---- a validated record on top of a holder ---------------------------------------------

namespace {

// The wire form: plain fields, no invariants.
struct QuorumRepr {
    // Zero is allowed here, as is a threshold above the number of members. The range is checked
    // only when a `Quorum` is made from these fields.
    std::uint16_t threshold = 0;
    std::vector<ByteArray<33>> members;
    static constexpr auto cbor_record() {
        return cbor::record("QuorumRepr", cbor::field("threshold", &QuorumRepr::threshold),
                            cbor::field("members", &QuorumRepr::members, cbor::vec_byte_array_33));
    }
};

// The record, made only by its validating constructor; read through the
// holder and rebuilt, so its reader reports the constructor's error text.
class Quorum {
  public:
    // Accepts a threshold from 1 to the number of members. With one member, 2 is refused and the
    // error gives "1..=1" and "2". With no members every threshold is refused, as nothing lies
    // between 1 and 0.
    static error::Result<Quorum> create(std::uint16_t threshold,
                                        std::vector<ByteArray<33>> members) {
        if (threshold == 0 || threshold > members.size())
            return std::unexpected(error::CryptoError::validation(
                "threshold", "threshold out of range", std::nullopt,
                "1..=" + std::to_string(members.size()), std::to_string(threshold)));
        Quorum q;
        // The list is moved, so its size must be checked before this step, as it is above.
        q.repr_ = {threshold, std::move(members)};
        return q;
    }
    std::uint16_t threshold() const { return repr_.threshold; }

    // Writes the holder and nothing else, so a `Quorum` has the same bytes as a `QuorumRepr` and
    // adds no wrapper around them.
    static void cbor_write(cbor::Writer& w, const Quorum& q) { cbor::write(w, q.repr_); }
    // Reads in two stages: the holder catches malformed or missing fields, then `create` checks
    // the range. Filling `repr_` directly would let a payload produce a `Quorum` that code could
    // not otherwise build.
    static cbor::ReadResult<Quorum> cbor_read(cbor::Reader& r) {
        auto repr = cbor::read<QuorumRepr>(r);
        if (!repr) return std::unexpected(std::move(repr.error()));
        auto q = create(repr->threshold, std::move(repr->members));
        // Carries the constructor's error over into the reader's error type, so its full text
        // appears in the message of the entry point.
        if (!q) return std::unexpected(cbor::ReadError::from(q.error()));
        return std::move(*q);
    }
    // Names the holder, because that is the record read from the input. A list of `Quorum` uses
    // this text when an element is not a map.
    static constexpr std::string_view cbor_expecting = "struct QuorumRepr";

  private:
    // Private, so code outside the class cannot make a `Quorum` with a threshold of zero and no
    // members. `create` uses it and fills the fields at once.
    Quorum() = default;
    QuorumRepr repr_;
};

}  // namespace

TEST(CborRecord, HandWrittenReaderRebuildsThroughTheConstructor) {
    auto q = *Quorum::create(1, {a33(1)});
    auto bytes = *cbor::cbor_to_vec(q);
    auto back = cbor::cbor_from_slice_with_max<Quorum>(bytes, "a quorum", 1024);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->threshold(), 1);
    // Well-formed, with each field valid on its own: threshold 2 and one member. The holder reads
    // it, and the refusal comes from the check in `create`.
    const Bytes bad =
        cat(hex("a2"), tstr("threshold"), hex("02"), tstr("members"), hex("81"), bstr(b33(1)));
    EXPECT_EQ(cbor::cbor_from_slice_with_max<Quorum>(bad, "a quorum", 1024).error().to_string(),
              "serialization error (deserialize, a quorum): failed to deserialize a quorum "
              "payload: validation error "
              "(threshold): threshold out of range (expected 1..=1, got 2)");
    // In a list, a byte string names the holder as what was expected.
    EXPECT_EQ(cbor::cbor_from_slice_with_max<std::vector<Quorum>>(hex("4101"), "quorums", 1024)
                  .error()
                  .to_string(),
              "serialization error (deserialize, quorums): failed to deserialize quorums payload: "
              "invalid type: "
              "integer `1`, expected struct QuorumRepr");
}
