/*
 * Checks P-256 signing and strict parsing together: sign_low_s_der makes deterministic low-S DER
 * signatures, and parse_canonical_p256_der takes back that one form. Published vectors fix the
 * exact bytes, a run over sixteen keys shows that what is signed also parses and verifies, and the
 * last test respells one known signature in ways the parser must refuse.
 */
#include "pelu_types/p256_ecdsa.hpp"

#include <gtest/gtest.h>

#include "domain_test_util.hpp"

namespace {

using namespace pelu_types::p256_ecdsa;
using pelu_types::test::hex;

// RFC 6979 A.2.5: the P-256 key and its SHA-256 signatures.
crypto::p256::PrivateKey rfc6979_key() {
    return std::move(*crypto::p256::PrivateKey::from_bytes(
        hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")));
}

// The outer length 0x45 is 69: r takes 2 + 33 bytes, as its top bit is set and needs a leading 00,
// and s takes 2 + 32. With the 2-byte head that makes 71 bytes, or 142 hex digits.
const char* const kSampleLowS =
    "3045022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf371602200834e36ad29a83bf"
    "2bc9385e491d6099c8f"
    "df9d1ed67aa7ea5f51f93782857a9";

TEST(P256Ecdsa, Rfc6979Vectors) {
    const auto key = rfc6979_key();
    // "sample": the RFC's s is high, so the low-S twin n - s comes out.
    const auto sample = sign_low_s_der(key, crypto::view("sample"));
    EXPECT_EQ(crypto::to_hex(sample), kSampleLowS);
    // The nonce comes from the key and message, so signing again must repeat the bytes.
    EXPECT_EQ(sign_low_s_der(key, crypto::view("sample")), sample);
    // "test": the RFC's s is already low and is kept.
    const auto test = sign_low_s_der(key, crypto::view("test"));
    EXPECT_EQ(crypto::to_hex(test),
              "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d383670220019f41"
              "13742a2b14bd25926b"
              "49c649155f267e60d3814b4c0cc84250e46f0083");
    for (const auto& der : {sample, test}) {
        auto sig = parse_canonical_p256_der(der);
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->to_der(), der);
    }
}

TEST(P256Ecdsa, EverySignatureMadeParsesBack) {
    for (std::uint8_t k = 1; k <= 16; ++k) {
        const auto key = pelu_types::test::p256_key(k);
        const std::string msg = "message " + std::to_string(k);
        const auto der = sign_low_s_der(key, crypto::view(msg));
        // Two 33-byte integers would give 2 + 35 + 35 = 72 bytes, the upper limit for a P-256
        // signature in DER.
        EXPECT_LE(der.size(), 72u);
        auto sig = parse_canonical_p256_der(der);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(sig->is_low_s());
        EXPECT_TRUE(crypto::p256::verify(key.public_key(), crypto::view(msg), *sig));
    }
}

TEST(P256Ecdsa, OnlyTheCanonicalFormIsAccepted) {
    // r and low_s are the two integers inside kSampleLowS, kept apart so that the cases can wrap
    // them in other DER heads.
    const std::string r = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
    const std::string low_s = "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9";
    const std::string high_s =
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";  // n - low_s
    struct Case {
        const char* name;
        std::string der;
    };
    // Lengths are adjusted to fit each change, so one rule is broken at a time. With a 33-byte r
    // and s the outer length is 35 + 35 = 70, or 0x46. The leading zero on low_s is redundant
    // because its first byte, 08, has its top bit clear. Cutting at 140 hex digits drops the last
    // of 71 bytes.
    const Case cases[] = {
        {"high-S twin", "3046022100" + r + "022100" + high_s},
        {"appended byte", std::string(kSampleLowS) + "00"},
        {"long-form sequence length", "308145022100" + r + "0220" + low_s},
        {"long-form integer length", "304602812100" + r + "0220" + low_s},
        {"redundant leading zero on s", "3046022100" + r + "022100" + low_s},
        {"truncated", std::string(kSampleLowS).substr(0, 140)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_canonical_p256_der(hex(c.der))) << c.name;
    }
    // The high-S twin is a valid signature: only its form is refused.
    EXPECT_TRUE(crypto::p256::verify_der(rfc6979_key().public_key(), crypto::view("sample"),
                                         hex("3046022100" + r + "022100" + high_s)));
}

}  // namespace
