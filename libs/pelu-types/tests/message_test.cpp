/*
 * Pins the CBOR form of ProtocolMessage from both sides: the exact bytes the writer gives, and
 * what the reader accepts or refuses. broadcast() and direct() build sample messages without and
 * with the optional fields, and the writer tests compare their encoding with bytes put together by
 * hand. The reader tests mostly join ready-made map entries such as kRound and kSender under a
 * chosen map head and pass them through read_one, which also refuses leftover bytes. The writer
 * keeps one field order and leaves absent optionals out, while the reader takes several other
 * spellings of the same message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelu_types/cbor.hpp"
#include "pelu_types/message.hpp"
#include "test_util.hpp"

using namespace pelu_types;
using crypto::Bytes;
using message::ProtocolMessage;
using pelu_types::test::bstr;
using pelu_types::test::cat;
using pelu_types::test::hex;
using pelu_types::test::tstr;

namespace {

// Fills the 33 bytes and then overwrites the first with 0x03, a compressed-point prefix, so
// filled_key(0x11) is 03 followed by 32 bytes of 11. The fill tells sender (0x11) and recipient
// (0x22) apart in the bytes.
crypto::ByteArray<33> filled_key(std::uint8_t fill) {
    crypto::ByteArray<33> k{};
    k.fill(fill);
    k[0] = 0x03;
    return k;
}
Bytes key_bytes(const crypto::ByteArray<33>& k) {
    return Bytes(k.begin(), k.end());
}

ProtocolMessage broadcast() {
    ProtocolMessage m;
    m.round = 1;
    m.sender = filled_key(0x11);
    // These values sit at the edges of CBOR's integer heads: 0x00 and 0x17 (23) take one byte,
    // while 0x18 (24) and 0xff take a 0x18 prefix and a second byte.
    m.data = {0x00, 0x17, 0x18, 0xff};
    return m;
}

ProtocolMessage direct() {
    ProtocolMessage m = broadcast();
    m.round = 2;
    m.recipient = filled_key(0x22);
    m.auth_tag = Bytes(32, 0x40);
    return m;
}

cbor::ReadResult<ProtocolMessage> read_one(const Bytes& b) {
    cbor::Reader r(b);
    auto m = cbor::read<ProtocolMessage>(r);
    // A good first message does not prove that the input ended, so leftover bytes become an error
    // here. A failed read keeps its own error.
    if (m && !r.at_end()) return cbor::read_fail("trailing");
    return m;
}

// Gives a fixed text on success, so a case that is wrongly accepted fails the comparison instead
// of reading an error that is not there.
std::string error_of(const Bytes& b) {
    auto m = read_one(b);
    return m ? "<accepted>" : m.error().message;
}

// Entries of a message map, for building inputs by hand.
const Bytes kRound = cat(tstr("round"), hex("01"));
const Bytes kSender = cat(tstr("sender"), bstr(key_bytes(filled_key(0x11))));
// 0x80 is an empty list, so messages built from this entry have no payload.
const Bytes kData = cat(tstr("data"), hex("80"));

}  // namespace

TEST(ProtocolMessage, BroadcastIsAThreeEntryMap) {
    auto b = *cbor::cbor_to_vec(broadcast());
    const Bytes want =
        cat(hex("a3 65"), crypto::view("round"), hex("01 66"), crypto::view("sender"), hex("5821"),
            key_bytes(filled_key(0x11)), hex("64"), crypto::view("data"), hex("84 00 17 1818 18ff"));
    EXPECT_EQ(crypto::to_hex(b), crypto::to_hex(want));
    // Map head 1, "round" 6, its value 1, "sender" 7, key 2 + 33 = 35, "data" 5, list 1 + 1 + 1 +
    // 2 + 2 = 7: 62 bytes.
    EXPECT_EQ(b.size(), 1 + 6 + 1 + 7 + 35 + 5 + 7u);
    ProtocolMessage empty = broadcast();
    empty.data.clear();
    auto e = *cbor::cbor_to_vec(empty);
    EXPECT_EQ(e.back(), 0x80);
    // The 7-byte list shrinks to the single byte 0x80: 62 - 7 + 1 = 56. An empty payload is still
    // written, unlike an absent optional.
    EXPECT_EQ(e.size(), 56u);
}

TEST(ProtocolMessage, DirectMessageWithTagIsAFiveEntryMapInFieldOrder) {
    auto b = *cbor::cbor_to_vec(direct());
    // 0x98 0x20 is an array head with its count, 32, in a second byte, since counts above 23 do
    // not fit in the head. Each tag byte 0x40 is 64, so it too needs the 0x18 prefix.
    Bytes tag_list = hex("9820");
    for (int i = 0; i < 32; ++i) tag_list = cat(tag_list, hex("1840"));
    const Bytes want = cat(hex("a5"), tstr("round"), hex("02"), tstr("sender"),
                           bstr(key_bytes(filled_key(0x11))), tstr("recipient"), bstr(key_bytes(filled_key(0x22))),
                           tstr("data"), hex("84 00 17 1818 18ff"), tstr("auth_tag"), tag_list);
    EXPECT_EQ(crypto::to_hex(b), crypto::to_hex(want));
    // Only one optional present: four entries.
    ProtocolMessage m = broadcast();
    m.auth_tag = Bytes{1};
    EXPECT_EQ((*cbor::cbor_to_vec(m))[0], 0xa4);
}

TEST(ProtocolMessage, RoundTripsAloneAndInLists) {
    const std::vector<ProtocolMessage> list = {broadcast(), direct(), ProtocolMessage{}};
    for (const auto& m : list) {
        auto b = *cbor::cbor_to_vec(m);
        auto back = cbor::cbor_from_slice_with_max<ProtocolMessage>(b, "protocol messages", 262144);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, m);
        // Writing the message again must give the same bytes, which equality of the structs alone
        // would not show.
        EXPECT_EQ(*cbor::cbor_to_vec(*back), b);
    }
    auto b = *cbor::cbor_to_vec(list);
    EXPECT_EQ(b[0], 0x83);
    auto capped =
        cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(b, "a ceremony batch", 262144);
    ASSERT_TRUE(capped) << capped.error().to_string();
    EXPECT_EQ(*capped, list);
    auto canonical =
        cbor::cbor_from_slice_canonical<std::vector<ProtocolMessage>>("messages", "messages", b);
    ASSERT_TRUE(canonical) << canonical.error().to_string();
    EXPECT_EQ(*canonical, list);
    // An empty list, and an empty byte string in its place.
    EXPECT_TRUE(cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(hex("80"),
                                                                             "signing round", 65536)
                    ->empty());
    EXPECT_TRUE(cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(hex("40"),
                                                                             "signing round", 65536)
                    ->empty());
    // The 3-byte string is read as a list of its bytes, not as CBOR nested inside it. The first
    // item is then 0xa3, the integer 163, which cannot be a message.
    auto as_bytes = cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(
        hex("43a30102"), "signing round", 65536);
    EXPECT_EQ(as_bytes.error().to_string(),
              "serialization error (deserialize, signing round): failed to deserialize signing "
              "round payload: invalid "
              "type: integer `163`, expected struct ProtocolMessage");
}

TEST(ProtocolMessage, ReaderLeniencies) {
    // Extra keys of any value are read and dropped, in any position.
    for (const char* extra : {"01", "f6", "a1616180", "9f9f80ffff", "c1fb41d452d9ec200000"}) {
        auto m = read_one(cat(hex("a4"), kRound, tstr("extra"), hex(extra), kSender, kData));
        ASSERT_TRUE(m) << extra << ": " << m.error().message;
        EXPECT_EQ(*cbor::cbor_to_vec(*m), *cbor::cbor_to_vec(ProtocolMessage{
                                              1, filled_key(0x11), std::nullopt, {}, std::nullopt}));
    }
    // Null or undefined optionals read as absent and are left out when written again.
    for (const char* absent : {"f6", "f7"}) {
        auto m = read_one(cat(hex("a5"), kRound, kSender, tstr("recipient"), hex(absent), kData,
                              tstr("auth_tag"), hex(absent)));
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_FALSE(m->recipient);
        EXPECT_FALSE(m->auth_tag);
        EXPECT_EQ((*cbor::cbor_to_vec(*m))[0], 0xa3);
    }
    // Keys in another order, as byte strings, in an indefinite map.
    auto m = read_one(cat(hex("bf"), kData, bstr(Bytes{'s', 'e', 'n', 'd', 'e', 'r'}),
                          bstr(key_bytes(filled_key(0x11))), kRound, hex("ff")));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->round, 1);
    // A payload given as a byte string reads like the array of its bytes.
    auto as_string = read_one(
        cat(hex("a3"), kRound, kSender, tstr("data"), bstr(Bytes{0x00, 0x17, 0x18, 0xff})));
    ASSERT_TRUE(as_string);
    EXPECT_EQ(*as_string, broadcast());
    // Round 255 is read.
    auto top = read_one(cat(hex("a3"), tstr("round"), hex("18ff"), kSender, kData));
    ASSERT_TRUE(top);
    // 255 is the top of the accepted range; the refusals below include 0x190100, which is 256, as
    // too large.
    EXPECT_EQ(top->round, 255);
}

TEST(ProtocolMessage, ReaderRefusals) {
    struct Case {
        Bytes input;
        std::string text;
    };
    // Each map head matches the number of entries that follow, so the refusal comes from the entry
    // and not from a bad count. With both "round" and "data" gone, "round" is the one reported. A
    // sender given as a list of 33 integers is refused, although "data" may be a list or a byte
    // string.
    const std::vector<Case> cases = {
        {hex("83010203"), "invalid type: sequence, expected map"},
        {cat(hex("a4"), kRound, kRound, kSender, kData), "duplicate field `round`"},
        {cat(hex("a2"), kRound, kData), "missing field `sender`"},
        {cat(hex("a1"), kSender), "missing field `round`"},
        {cat(hex("a2"), kRound, kSender), "missing field `data`"},
        {cat(hex("a3"), tstr("round"), hex("190100"), kSender, kData), "integer too large"},
        {cat(hex("a3"), tstr("round"), hex("20"), kSender, kData), "unexpected negative integer"},
        {cat(hex("a3"), kRound, tstr("sender"), bstr(Bytes(32, 2)), kData),
         "invalid length 32, expected 33 bytes"},
        {cat(hex("a3"), kRound, tstr("sender"), bstr(Bytes(34, 2)), kData),
         "invalid length 34, expected 33 bytes"},
        {cat(hex("a3"), kRound, tstr("sender"), hex("9821"), Bytes(33, 2), kData),
         "invalid type: sequence, expected 33 bytes"},
        {cat(hex("a4"), kRound, kSender, tstr("recipient"), bstr(Bytes(32, 2)), kData),
         "invalid length 32, expected 33 bytes"},
        {cat(hex("a3"), kRound, kSender, tstr("data"), hex("81190100")), "integer too large"},
        {cat(hex("a3"), kRound, kSender, tstr("data"), tstr("x")),
         "invalid type: string, expected a byte list"},
        {cat(hex("a4"), kRound, kSender, kData, tstr("auth_tag"), hex("f5")),
         "invalid type: boolean `true`, expected a byte list"},
        {cat(hex("a3"), kRound, hex("01"), hex("01"), kData),
         "invalid type: integer `1`, expected str or bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.text) << crypto::to_hex(c.input);
}
