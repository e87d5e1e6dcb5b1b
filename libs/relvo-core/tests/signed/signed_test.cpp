/*
 * Tests a signed item, which is a signer key, a body and a signature made under a label. Both
 * signing and verifying are given the label, while the written form carries only the three fields,
 * so a reader has to know which label to ask for. Reading checks lengths and leaves the
 * signature's form and the signer's key to verify. An error from the identity comes back to the
 * caller of sign as it was.
 */
#include "relvo_core/signed/signed.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hand_made.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::Error;
using relvo_core::Result;
using relvo_core::member::MemberSecret;
using relvo_core::signed_::SignedItem;
using relvo_core::test::ascii;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::secret_of;

// An identity whose signer is unavailable (a locked key, say).
class Refusing final : public relvo_core::member::Identity {
public:
    relvo_core::member::KeyBytes public_key() const override { return {2}; }
    Result<crypto::Bytes> sign(crypto::ByteView) const override {
        return relvo_core::fail(Error::busy());
    }
    Result<crypto::SecretArray<32>> ecdh(const crypto::p256::PublicKey&) const override {
        return relvo_core::fail(Error::busy());
    }
};

TEST(SignedItem, SignWriteReadVerify) {
    // The whole round trip uses one secret, so the signer can be compared with its public half and
    // the second signing can be compared byte for byte.
    const auto secret = secret_of(1);
    auto item = SignedItem::sign("relvo.v1.sync", ascii("body"), secret);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->signer, secret.public_());
    EXPECT_EQ(item->body, ascii("body"));
    EXPECT_EQ(error_of(item->verify("relvo.v1.sync")), "ok");
    // Signed under one label, it holds under no other.
    EXPECT_EQ(error_of(item->verify("relvo.v1.move")), R"(State("a signature doesn't verify"))");

    // The key goes first with no length. The body and the signature each follow a four-byte
    // big-endian length, so the four bytes of "body" give 00000004.
    const auto bytes = item->to_bytes();
    crypto::Bytes expect(item->signer.begin(), item->signer.end());
    crypto::append(expect, hex("00000004"));
    crypto::append(expect, ascii("body"));
    crypto::append_u32_be(expect, static_cast<std::uint32_t>(item->signature.size()));
    crypto::append(expect, item->signature);
    EXPECT_EQ(bytes, expect);

    // The limit of 4 is exactly the body's size, so a body that just fits is accepted.
    auto back = SignedItem::from_bytes(bytes, 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *item);
    EXPECT_EQ(error_of(back->verify("relvo.v1.sync")), "ok");

    // Signing the same body again gives the same bytes.
    EXPECT_EQ(SignedItem::sign("relvo.v1.sync", ascii("body"), secret)->to_bytes(), bytes);

    // Flipping the lowest bit of the last byte turns "body" into "bodx". The signature is left
    // alone, so only the body can make verifying fail.
    SignedItem changed = *item;
    changed.body.back() ^= 1;
    EXPECT_FALSE(changed == *item);
    EXPECT_EQ(error_of(changed.verify("relvo.v1.sync")), R"(State("a signature doesn't verify"))");
}

TEST(SignedItem, ReadingRefusals) {
    const auto secret = secret_of(2);
    const auto item = *SignedItem::sign("relvo.v1.pieces", crypto::Bytes(10, 7), secret);
    const auto bytes = item.to_bytes();

    // Every cut of the item is short somewhere.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // The limit of 10 equals the body's size, so the length cap can't be what refuses a cut. A
        // cut at 0 covers empty input.
        EXPECT_EQ(error_of(SignedItem::from_bytes(crypto::ByteView(bytes).first(n), 10)),
                  R"(Malformed("truncated"))")
            << n;
    }
    // The body's ten bytes are one over a limit of 9, and the item is refused although its bytes
    // are whole.
    EXPECT_EQ(error_of(SignedItem::from_bytes(bytes, 9)), R"(Malformed("field too long"))");
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(error_of(SignedItem::from_bytes(longer, 10)), R"(Malformed("trailing bytes"))");
    // read() leaves what follows to the caller.
    relvo_core::wire::Reader r(longer);
    // The reader starts at the front of the same ten-byte item plus one extra byte. That byte is
    // still unread afterwards, hence 1 remaining.
    EXPECT_EQ(*SignedItem::read(r, 10), item);
    EXPECT_EQ(r.remaining(), 1u);
}

// The signature field holds up to 80 bytes; reading doesn't verify.
TEST(SignedItem, SignatureFieldCap) {
    // 81 bytes is one over the cap, while the one-byte body meets its limit of 1, so the error can
    // only come from the signature field.
    SignedItem item{secret_of(3).public_(), ascii("b"), crypto::Bytes(81, 0x30)};
    EXPECT_EQ(error_of(SignedItem::from_bytes(item.to_bytes(), 1)),
              R"(Malformed("field too long"))");
    item.signature.pop_back();
    auto read = SignedItem::from_bytes(item.to_bytes(), 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->signature.size(), 80u);
    // Eighty bytes of 0x30 pass the length check but don't form a DER signature, which shows only
    // here.
    EXPECT_EQ(error_of(read->verify("relvo.v1.recipient")),
              R"(State("a signature isn't low-S DER"))");

    // The signer is checked to be a point only when verified.
    SignedItem bad_signer = *SignedItem::sign("relvo.v1.move", {}, secret_of(4));
    // The changed first byte stops the key from being read as a point. The limit of 0 passed to
    // the reader still admits the empty body.
    bad_signer.signer[0] = 0x04;
    auto kept = SignedItem::from_bytes(bad_signer.to_bytes(), 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(error_of(kept->verify("relvo.v1.move")), R"(State("bad member key"))");
}

TEST(SignedItem, SigningFailureIsReturnedUnchanged) {
    const Refusing identity;
    EXPECT_EQ(error_of(SignedItem::sign("relvo.v1.updated", ascii("x"), identity)), "Busy");
}

}  // namespace
