/*
 * Checks the key, tag, hex, room, fingerprint and FROST helpers mostly against results computed a
 * second way, such as messages joined by hand, bare HMAC calls or a known BIP-340 vector. The
 * tagged-hash helper below serves as the independent reference for the tag constructors and for
 * the endorsement signature. Signature tests sign through the key classes and verify against a
 * digest rebuilt in the test, so a change to a layout on one side alone makes them fail. Inputs
 * are fixed, which keeps each run identical.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "crypto/testing.hpp"
#include "pelu_frost/frost.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/ecies.hpp"
#include "pelu_ssh_auth/hex.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"

namespace pelu_ssh_auth::cc_key {
// Reaches the one digest signer that every relay signature goes through.
struct RelayKeyTestAccess {
    static std::optional<crypto::ByteArray<64>> sign_digest(const RelayKey& key,
                                                            const crypto::ByteArray<32>& digest) {
        return key.sign_digest(digest);
    }
};
}  // namespace pelu_ssh_auth::cc_key

namespace {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using crypto::testing::concat;
using crypto::testing::filled;
using crypto::testing::hex_array;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
using pelu_ssh_auth::cc_key::RelayKeyTestAccess;
using pelu_ssh_auth::tags::TaggedHash;

// BIP-340's tagged hash, written out from its definition.
ByteArray<32> bip340_tagged(std::string_view tag, crypto::ByteView m) {
    // The tag's digest goes in twice, 64 bytes in all, ahead of the message. Calling the library's
    // own tagged_hash here would make the comparisons circular.
    const auto t = crypto::sha256(tag);
    return crypto::sha256(concat({t, t, m}));
}

// The order n of the secp256k1 group: the first value too large to be a scalar, while n − 1 is the
// largest valid secret.
constexpr char kN[] = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr char kNMinus1[] = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

TEST(Hex, LowercasePairsInOrder) {
    EXPECT_EQ(pelu_ssh_auth::hex::hex_encode({}), "");
    // 0x0a must keep its leading zero, 0x00 must not end the text, and 0xff and 0xb7 must come out
    // in lowercase.
    const Bytes b{0x0a, 0x00, 0xff, 0xB7};
    EXPECT_EQ(pelu_ssh_auth::hex::hex_encode(b), "0a00ffb7");
}

// Each constructor against its message written out byte by byte: tag,
// field order, widths and big-endian integers.
TEST(TaggedHashes, MessagesMatchTheirLayouts) {
    // Each filler byte is different, so two swapped fields of equal length would change the
    // digest.
    const auto k33a = filled<33>(0xa1);
    const auto k33b = filled<33>(0xb2);
    const auto k33c = filled<33>(0xc3);
    const auto n32 = filled<32>(0x5e);
    const auto ctx32 = filled<32>(0x77);
    const Bytes ctx{'r', 'o', 'o', 'm'};
    const Bytes payload{1, 2, 3};
    // No byte repeats in the time or the epoch, so a wrong byte order or a shortened integer shows
    // up as a mismatch.
    const Bytes time = crypto::from_hex("0102030405060708").value();
    const Bytes epoch = crypto::from_hex("0a0b0c0d").value();
    const std::uint64_t t = 0x0102030405060708ULL;
    const std::uint32_t e = 0x0a0b0c0dU;

    EXPECT_EQ(TaggedHash::relay_token(ctx, k33a, t, n32),
              bip340_tagged("pelu-relay-token-v1", concat({ctx, k33a, time, n32})));
    EXPECT_EQ(TaggedHash::room_rotate(e, k33a, k33b),
              bip340_tagged("pelu-rotate-v1", concat({epoch, k33a, k33b})));
    EXPECT_EQ(TaggedHash::signer_auth(ctx, t),
              bip340_tagged("pelu-signer-auth-v1", concat({ctx, time})));
    EXPECT_EQ(TaggedHash::push_register(ctx32, k33a, k33c, payload, t),
              bip340_tagged("pelu-push-register-v1", concat({ctx32, k33a, k33c, payload, time})));
    EXPECT_EQ(TaggedHash::room_init(n32, k33b, e),
              bip340_tagged("pelu-room-init-v1", concat({n32, k33b, epoch})));

    // An empty context leaves exactly the fixed fields: 73 and 8 bytes.
    EXPECT_EQ(TaggedHash::relay_token({}, k33a, t, n32),
              bip340_tagged("pelu-relay-token-v1", concat({k33a, time, n32})));
    EXPECT_EQ(TaggedHash::signer_auth({}, t), bip340_tagged("pelu-signer-auth-v1", time));
}

// BIP-340 test vector 0: secret 3, zero message, zero auxiliary randomness.
TEST(RelayKey, SecretThreeSignsBip340VectorZero) {
    auto key = RelayKey::from_secret_bytes(
        hex_array<32>("0000000000000000000000000000000000000000000000000000000000000003"));
    ASSERT_TRUE(key);
    // 3·G has even y, so the stored scalar stays 3 and the bytes after the 02 prefix are its x
    // coordinate.
    EXPECT_EQ(crypto::to_hex(key->public_key()),
              "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    // The vector signs its 32-byte message directly, whereas sign_token would put a tagged hash in
    // between. The signer's fixed zero auxiliary input is what the vector asks for.
    const auto sig = RelayKeyTestAccess::sign_digest(*key, ByteArray<32>{});
    ASSERT_TRUE(sig);
    EXPECT_EQ(crypto::to_hex(*sig),
              "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
              "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0");
}

TEST(RelayKey, SecretRangeAndEvenYNormalisation) {
    // Zero parses as a scalar but is refused by its own check; n and the all-0xff value are
    // refused because they are not below n.
    EXPECT_FALSE(RelayKey::from_secret_bytes(ByteArray<32>{}));
    EXPECT_FALSE(RelayKey::from_secret_bytes(hex_array<32>(kN)));
    EXPECT_FALSE(RelayKey::from_secret_bytes(filled<32>(0xff)));

    // (n − 1)·G = −G has odd y: the key keeps 1 and is the same key as secret 1.
    auto minus_one = RelayKey::from_secret_bytes(hex_array<32>(kNMinus1));
    ByteArray<32> one_bytes{};
    // Scalars are big-endian, so the value 1 sits in the last byte.
    one_bytes[31] = 1;
    auto one = RelayKey::from_secret_bytes(one_bytes);
    ASSERT_TRUE(minus_one && one);
    EXPECT_EQ(minus_one->public_key()[0], 0x02);
    EXPECT_EQ(minus_one->public_key(), one->public_key());
    const auto nonce = filled<32>(9);
    // Signing takes no fresh randomness, so the same scalar, context, time and nonce must give
    // identical signature bytes.
    EXPECT_EQ(minus_one->sign_token({}, 5, nonce), one->sign_token({}, 5, nonce));
}

TEST(RelayKey, TokenSignatureVerifiesUnderItsOwnKey) {
    auto key = RelayKey::from_secret_bytes(filled<32>(0x42));
    ASSERT_TRUE(key);
    const ByteArray<16> room = filled<16>(0x10);
    const auto nonce = filled<32>(0x20);
    const auto sig = key->sign_token(room, 1'700'000'000, nonce);
    // The signer puts its own public key into the digest, so the verifying side has to supply the
    // same 33 bytes, prefix included.
    const auto digest = TaggedHash::relay_token(room, key->public_key(), 1'700'000'000, nonce);
    EXPECT_TRUE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, sig));
    EXPECT_FALSE(CcKey::verify_with_xonly(
        key->xonly_public_key(),
        TaggedHash::relay_token(room, key->public_key(), 1'700'000'001, nonce), sig));
}

// The room key from the chain code, computed again from RFC 5869 with bare
// HMAC-SHA256 and reduced modulo n by hand.
TEST(CcKey, DerivationEqualsIndependentHkdf) {
    const auto chain_code =
        hex_array<32>("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const auto info =
        hex_array<32>("f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    // HKDF's extract step is one HMAC with the salt as the key and the chain code as the message.
    const auto prk = crypto::hmac_sha256(crypto::view("pelu-cc-key-v1"), chain_code);
    // Expand's first block is HMAC over info followed by the counter byte 0x01. It yields 32
    // bytes, exactly the length needed, so no second block follows.
    const auto okm = crypto::hmac_sha256(prk, concat({info, Bytes{0x01}}));
    const auto d = Scalar::from_bytes_reduce(okm);
    // No even-y step is needed on this side: d and n − d have the same x coordinate.
    const auto expected_xonly = crypto::secp256k1::bip340::xonly_public_key(d.to_bytes());
    ASSERT_TRUE(expected_xonly);

    auto key = CcKey::derive(chain_code, info);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->xonly_public_key(), *expected_xonly);
    EXPECT_EQ(key->public_key()[0], 0x02);
    EXPECT_TRUE(
        std::equal(expected_xonly->begin(), expected_xonly->end(), key->public_key().begin() + 1));

    // Same inputs, same key and signature; another info, another key.
    auto again = CcKey::derive(chain_code, info);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
    // Deriving the key again must also reproduce its signatures, since neither derivation nor
    // signing draws on random input.
    EXPECT_EQ(again->sign_signer_auth(crypto::view("room"), 7),
              key->sign_signer_auth(crypto::view("room"), 7));
    auto other = CcKey::derive(chain_code, filled<32>(0));
    ASSERT_TRUE(other);
    EXPECT_NE(other->public_key(), key->public_key());
}

TEST(CcKey, EverySignatureVerifiesOverItsDigest) {
    auto key = CcKey::derive(filled<32>(1), filled<32>(2));
    ASSERT_TRUE(key);
    const auto x = key->xonly_public_key();
    const std::string room = "00112233445566778899aabbccddeeff";
    const auto ctx = filled<32>(3);
    // These 33-byte values are only hashed and never parsed as points, so they need not be valid
    // compressed keys.
    const auto device = filled<33>(4);
    const auto relay = filled<33>(5);
    const Bytes payload{9, 8, 7};

    // The context here is the 32 characters of the text, not the 16 bytes they would decode to.
    EXPECT_TRUE(CcKey::verify_with_xonly(x, TaggedHash::signer_auth(crypto::view(room), 11),
                                         key->sign_signer_auth(crypto::view(room), 11)));
    // The signer is not given its own public key as an argument; it adds it as the second field,
    // so the rebuilt digest must name it there.
    EXPECT_TRUE(CcKey::verify_with_xonly(
        x, TaggedHash::push_register(ctx, key->public_key(), device, payload, 12),
        key->sign_push_register(ctx, device, payload, 12)));
    // The endorsement has no TaggedHash constructor, so its layout is spelled out here: 32 + 33 +
    // 33 = 98 bytes.
    EXPECT_TRUE(CcKey::verify_with_xonly(
        x, bip340_tagged("pelu-relay-endorse-v1", concat({ctx, key->public_key(), relay})),
        key->sign_relay_endorsement(ctx, relay)));
}

TEST(CcKey, VerifyWithXonlyIsFalseNeverAnError) {
    auto key = CcKey::derive(filled<32>(7), filled<32>(8));
    ASSERT_TRUE(key);
    const auto digest = TaggedHash::signer_auth(crypto::view("ctx"), 1);
    const auto sig = key->sign_signer_auth(crypto::view("ctx"), 1);
    // The untouched signature has to pass first; otherwise the rejections below would prove
    // nothing about the part each one alters.
    ASSERT_TRUE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, sig));

    // An x with no curve point (x³ + 7 not a square) and an x not below p.
    ByteArray<32> off_curve{};
    // The loop has no bound because about half of all x values have no curve point, so a small one
    // turns up quickly.
    for (std::uint8_t v = 1;; ++v) {
        off_curve[31] = v;
        if (!Point::lift_x(off_curve)) break;
    }
    EXPECT_FALSE(CcKey::verify_with_xonly(off_curve, digest, sig));
    // All 0xff bytes exceed the field prime p, so this is not a valid field element at all.
    EXPECT_FALSE(CcKey::verify_with_xonly(filled<32>(0xff), digest, sig));

    ByteArray<64> bad{};
    EXPECT_FALSE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, bad));  // all zero
    // Each case starts again from the good signature, so only one half is wrong at a time: r is
    // bytes 0 to 31 and s is bytes 32 to 63.
    bad = sig;
    std::fill(bad.begin() + 32, bad.end(), 0);  // s = 0
    EXPECT_FALSE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, bad));
    bad = sig;
    std::fill(bad.begin(), bad.begin() + 32, 0xff);  // r not below p
    EXPECT_FALSE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, bad));
    bad = sig;
    const auto n = hex_array<32>(kN);
    // n is congruent to zero but is not a reduced encoding, so it must fail when the scalar is
    // parsed instead of being reduced.
    std::copy(n.begin(), n.end(), bad.begin() + 32);  // s = n
    EXPECT_FALSE(CcKey::verify_with_xonly(key->xonly_public_key(), digest, bad));
    // The same context and time under another tag.
    EXPECT_FALSE(CcKey::verify_with_xonly(
        key->xonly_public_key(),
        bip340_tagged("pelu-relay-token-v1", concat({crypto::view("ctx")})), sig));
}

TEST(Room, IdIsTheFirstSixteenBytesOfTheDigest) {
    const auto room_key = filled<32>(0x31);
    auto cc_pub = filled<33>(0x42);
    cc_pub[0] = 0x02;
    const auto digest = crypto::sha256(concat({room_key, cc_pub}));
    const auto id = pelu_ssh_auth::room::room_id_bytes(room_key, cc_pub);
    // std::equal runs over the 16 id bytes only, so the rest of the 32-byte digest is ignored.
    EXPECT_TRUE(std::equal(id.begin(), id.end(), digest.begin()));
    const auto text = pelu_ssh_auth::room::room_id(room_key, cc_pub);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text, crypto::to_hex(id));

    // The room key comes first: swapping it with the signing key's x changes the id.
    ByteArray<32> cc_x{};
    std::copy(cc_pub.begin() + 1, cc_pub.end(), cc_x.begin());
    ByteArray<33> swapped{};
    swapped[0] = 0x02;
    // Both inputs hash 65 bytes with 0x02 in the middle: 32 × 0x31, 0x02, 32 × 0x42 against 32 ×
    // 0x42, 0x02, 32 × 0x31. Only the order differs.
    std::copy(room_key.begin(), room_key.end(), swapped.begin() + 1);
    EXPECT_NE(pelu_ssh_auth::room::room_id_bytes(cc_x, swapped), id);
}

TEST(Emoji, IndicesAreTheFirst48BitsInSixBitGroups) {
    for (const std::string& data :
         std::vector<std::string>{"", "a", "transcript digest", std::string(32, 0x7f)}) {
        // Prefix and data are hashed back to back with no separator or length between them.
        const auto digest = crypto::Sha256().update("pelu/fp/v1").update(data).finalize();
        const auto seed =
            pelu_ssh_auth::ecies::emoji_fingerprint_seed_from_bytes(crypto::view(data));
        EXPECT_TRUE(std::equal(seed.begin(), seed.end(), digest.begin()));

        std::uint64_t bits = 0;
        // Joins the first six digest bytes into one 48-bit number with byte 0 on top, a different
        // route from the byte-wise shifts under test.
        for (int i = 0; i < 6; ++i) bits = bits << 8 | digest[i];
        const auto indices =
            pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(crypto::view(data));
        for (int i = 0; i < 8; ++i) {
            // Index 0 is the top six bits (shift 42), index 1 uses shift 36, and index 7 is the
            // lowest six (shift 0).
            EXPECT_EQ(indices[i], (bits >> (42 - 6 * i)) & 63) << data << " index " << i;
            EXPECT_LT(indices[i], 64);
        }
        EXPECT_EQ(indices,
                  pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(crypto::view(data)));
    }
}

TEST(PeluFrost, GroupPublicKeyDropsTheParity) {
    const auto p = crypto::secp256k1::mul_base(Scalar::from_u64(12345));
    auto a =
        pelu_frost::GroupPublicKey::from_verifying_key(quorix_core::verifying_key::VerifyingKey(p));
    // Negating a point keeps x and flips the parity of y, so the two encodings differ only in the
    // byte that gets dropped.
    auto b = pelu_frost::GroupPublicKey::from_verifying_key(
        quorix_core::verifying_key::VerifyingKey(p.negate()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->bytes(), p.x_only());

    // The identity has no x coordinate, so serialization must fail and the error must reach the
    // caller.
    auto id = pelu_frost::GroupPublicKey::from_verifying_key(
        quorix_core::verifying_key::VerifyingKey(Point::identity()));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(),
              "validation error (verifying_key): failed to serialize group public key element");
}

TEST(PeluFrost, SignatureBytesAreXOfRThenZ) {
    const auto R = crypto::secp256k1::mul_base(Scalar::from_u64(77));
    const auto z = Scalar::from_u64(99);
    auto sig = pelu_frost::frost_to_signature(quorix_core::signature::Signature(R, z));
    ASSERT_TRUE(sig);
    // The output is 32 bytes of R's x and then 32 bytes of z; the parity of R's y appears nowhere.
    // Here z = 99 reads as 31 zero bytes followed by 0x63.
    EXPECT_EQ(crypto::to_hex(*sig), crypto::to_hex(R.x_only()) + crypto::to_hex(z.to_bytes()));

    // With the identity as R there is no x to write, so a valid z alone must not produce a
    // signature.
    auto bad =
        pelu_frost::frost_to_signature(quorix_core::signature::Signature(Point::identity(), z));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "frost-schnorr error: failed to serialize FROST signature to BIP-340");
}

}  // namespace
