/*
 * Tests how AuthKeyRing takes in P-256 keys and how it checks signatures against them. Accepted
 * encodings are stored under the compressed form, and a signature check must name the key in that
 * form. Error texts are compared in full: a refused key list names the offending key, while a
 * refused signature gives one text that varies only with the key prefix and never tells the cause.
 */
#include "pelu_propagation/auth_key_ring.hpp"

#include <gtest/gtest.h>

#include "edge_fixture.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace {

using pelu_propagation::auth_key_ring::AuthKeyRing;
using pelu_propagation::auth_key_ring::hex_prefix;
using namespace pelu_propagation::test;

// Copies fixed arrays and views into one owning type, so that keys of different encodings can
// share a vector.
crypto::Bytes bytes_of(crypto::ByteView v) {
    return crypto::Bytes(v.begin(), v.end());
}

// Six bytes give eight hex digits; two bytes come out whole, without padding. The last line holds
// the certified_edge function of the same name to the same result for short input.
TEST(AuthKeyRing, HexPrefixIsTheFirstFourBytes) {
    EXPECT_EQ(hex_prefix(hex("030a1b2cffee")), "030a1b2c");
    EXPECT_EQ(hex_prefix(hex("0a01")), "0a01");
    EXPECT_EQ(hex_prefix(crypto::ByteView{}), "");
    EXPECT_EQ(pelu_propagation::certified_edge::hex_prefix(hex("0a01")), "0a01");
}

TEST(AuthKeyRing, NormalisesKeysAndRefusesASecondEncodingOfOnePoint) {
    const auto key = p256_key(5).public_key();
    const auto compressed = key.compressed();
    // Taken from the compressed form, which starts with 02 or 03. The uncompressed form starts
    // with 04, so the second duplicate case would fail if the error quoted the input as given.
    const std::string p = hex_prefix(compressed);
    const std::string duplicate =
        "validation error (auth_public_keys): duplicate P-256 public key after SEC1 normalization "
        "for party " +
        p + "... (expected unique normalized auth keys, got duplicate normalized key) [party " + p +
        "]";
    const crypto::Bytes c = bytes_of(compressed), u = bytes_of(key.uncompressed());
    EXPECT_EQ(error_text(AuthKeyRing::create(std::vector{c, c})), duplicate);
    // The uncompressed form first: the error still names the compressed form.
    EXPECT_EQ(error_text(AuthKeyRing::create(std::vector{u, bytes_of(auth_key(6)), c})), duplicate);

    auto ring = AuthKeyRing::create(std::vector{u, bytes_of(auth_key(6))});
    ASSERT_TRUE(ring);
    ASSERT_EQ(ring->keys().size(), 2u);
    EXPECT_TRUE(ring->keys().contains(compressed));
    // An empty list is not an error; it makes a ring without keys.
    EXPECT_TRUE(AuthKeyRing::create(std::vector<crypto::Bytes>{}));
}

TEST(AuthKeyRing, RefusesWhatIsNoKeyNamingTheInputAsGiven) {
    const auto g = auth_key(1);
    // The bad inputs pair a tag with the wrong length (04 on 33 bytes, 02 on 65 bytes) or carry a
    // tag the ring does not take (00 and 06).
    crypto::Bytes x04 = bytes_of(g);
    x04[0] = 0x04;
    crypto::Bytes long02 = bytes_of(p256_key(1).public_key().uncompressed());
    long02[0] = 0x02;
    crypto::Bytes hybrid = bytes_of(p256_key(1).public_key().uncompressed());
    hybrid[0] = 0x06;
    for (const crypto::Bytes& bad : {x04, long02, crypto::Bytes(33, 0), hybrid}) {
        const std::string p = hex_prefix(bad);
        // The sound key comes first, so this also shows that one bad key refuses the whole list.
        // The party is the prefix of the raw input: the all-zero key is reported as 00000000.
        EXPECT_EQ(error_text(AuthKeyRing::create(std::vector{bytes_of(auth_key(2)), bad})),
                  "validation error (auth_public_key): invalid P-256 public key for party " + p +
                      "...: signature error [party " + p + "]")
            << crypto::to_hex(bad);
    }
}

TEST(AuthKeyRing, CompactKeyIsStoredUnderTheCompressedFormOfTheSmallerY) {
    // Of 02 ‖ x and 03 ‖ x, the compact 05 ‖ x names the point whose y is
    // the smaller; G and 7G land on different sides.
    for (std::uint32_t scalar : {1u, 7u}) {
        const auto priv = p256_key(scalar);
        const auto own = priv.public_key().compressed();
        const auto x = crypto::ByteView(own).subspan(1);
        crypto::Bytes even = {0x02}, odd = {0x03}, compact = {0x05};
        for (auto* b : {&even, &odd, &compact}) b->insert(b->end(), x.begin(), x.end());
        // The uncompressed form has 65 bytes: one tag byte, 32 of x and 32 of y, so y starts at
        // offset 33.
        auto y_of = [](const crypto::Bytes& sec1) {
            const auto full = must(crypto::p256::PublicKey::from_sec1(sec1)).uncompressed();
            return crypto::Bytes(full.begin() + 33, full.end());
        };
        // Byte vectors compare lexicographically, which for big-endian numbers of equal length is
        // the numeric order.
        const crypto::Bytes& expected = y_of(even) < y_of(odd) ? even : odd;

        auto ring = AuthKeyRing::create(std::vector<crypto::Bytes>{compact});
        ASSERT_TRUE(ring);
        ASSERT_EQ(ring->keys().size(), 1u);
        EXPECT_EQ(bytes_of(ring->keys().begin()->first), expected) << scalar;

        // A signature verifies under the stored form only when it is the
        // signer's own point, and never under the compact bytes.
        const auto message = crypto::view("attest");
        crypto::Bytes sig;
        // With G and 7G on different sides, this runs for one of the two scalars. For the other,
        // the ring holds the negated point, which is not the signer's key.
        if (expected == bytes_of(own)) {
            sig = pelu_types::p256_ecdsa::sign_low_s_der(priv, message);
            EXPECT_TRUE(ring->verify_signature(expected, message, sig)) << scalar;
            EXPECT_FALSE(ring->verify_signature(compact, message, sig));
        }
    }
}

// RFC 6979 A.2.5: the P-256 key, its low-S signature of "sample" and that
// signature's high-S twin (n − s), which verifies as ECDSA.
constexpr std::string_view kRfcKey =
    "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// Both twins share this value, since replacing s by n − s leaves r unchanged.
constexpr std::string_view kR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr std::string_view kLowS =
    "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9";
constexpr std::string_view kHighS =
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(AuthKeyRing, EveryFailedSignatureGivesTheSameAuthenticationError) {
    const auto rfc = must(crypto::p256::PrivateKey::from_bytes(hex(kRfcKey)));
    const auto key = rfc.public_key().compressed();
    const auto other = p256_key(3);
    const auto message = crypto::view("sample");
    // DER integers are signed, so r, starting with ef, needs a leading 00 and takes 33 bytes,
    // while the low s, starting with 08, takes 32. The body is 35 + 34 = 69 bytes, hence length
    // 45; the high s needs the 00 too, which makes 46.
    const auto good = hex("3045022100" + std::string(kR) + "0220" + std::string(kLowS));
    // Signing is deterministic here, so the exact bytes can be compared.
    ASSERT_EQ(good, pelu_types::p256_ecdsa::sign_low_s_der(rfc, message));
    const auto high_s = hex("3046022100" + std::string(kR) + "022100" + std::string(kHighS));
    // Shows that plain ECDSA accepts the twin, so its refusal below comes from the ring's low-S
    // rule and not from a broken signature.
    ASSERT_TRUE(crypto::p256::verify_der(rfc.public_key(), message, high_s));

    auto ring =
        AuthKeyRing::create(std::vector{bytes_of(key), bytes_of(other.public_key().compressed())});
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->verify_signature(key, message, good));

    // Builds the expected text from the key alone, so a row whose error hinted at its cause would
    // fail.
    auto refused = [](crypto::ByteView k) {
        const std::string p = hex_prefix(k);
        return "security violation (authentication): authentication failed for party " + p +
               "... [sender " + p + "]";
    };
    // Each row keeps the message and changes the key or the signature of the accepted call above.
    // The non-minimal row writes the length as 81 45 where the single byte 45 is enough. The
    // signer in the third row is itself in the ring, so being a member does not let it sign for
    // another key.
    const struct {
        const char* what;
        crypto::Bytes key;
        crypto::Bytes signature;
    } cases[] = {
        {"high-S twin", bytes_of(key), high_s},
        {"non-minimal DER length", bytes_of(key),
         hex("308145022100" + std::string(kR) + "0220" + std::string(kLowS))},
        {"another key's signature", bytes_of(key),
         pelu_types::p256_ecdsa::sign_low_s_der(other, message)},
        {"signature over another message", bytes_of(key),
         pelu_types::p256_ecdsa::sign_low_s_der(rfc, crypto::view("sample2"))},
        {"key outside the ring", bytes_of(auth_key(9)), good},
        {"uncompressed form of a ring key", bytes_of(rfc.public_key().uncompressed()), good},
        {"two-byte key", hex("02ab"), good},
        {"empty signature", bytes_of(key), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(ring->verify_signature(c.key, message, c.signature)), refused(c.key))
            << c.what;
    }
    // Spells the text out once, so that the helper is not the only statement of the format.
    EXPECT_EQ(refused(hex("02ab")),
              "security violation (authentication): authentication failed for party 02ab... "
              "[sender 02ab]");

    // A ring without keys refuses even a valid signature, with the same text as the other
    // failures.
    auto empty = AuthKeyRing::create(std::vector<crypto::Bytes>{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(error_text(empty->verify_signature(key, message, good)), refused(key));
}

}  // namespace
