/*
 * Exercises the P-256 host key: ECDH agreement, signing and strict signature checking, the tagged
 * digest that gets signed, and the mapping from a 33-byte auth key to an identifier. Tests that
 * need keys seed their own DeterministicRandom, so a run is repeatable and two keys in one test
 * come from successive draws of one stream. Refusals are compared by exact error text, so
 * rewording a message fails here, and the text shows which check refused the input.
 */
#include "pelu_dkg/host_key.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace pelu_dkg::host_key {
namespace {

std::string error_text(const CryptoError& e) {
    return e.to_string();
}

// n − s for a 32-byte big-endian s.
crypto::ByteArray<32> order_minus(const crypto::ByteArray<32>& s) {
    const auto& n = crypto::p256::order();
    crypto::ByteArray<32> out{};
    int borrow = 0;
    // Schoolbook subtraction from the last, least significant byte. With n[i] = 0x51, s[i] = 0x60
    // and no borrow, d = -15, so 241 is stored and the next byte loses one more. The final borrow
    // is dropped, so the result is right only for s ≤ n.
    for (int i = 31; i >= 0; --i) {
        int d = int(n[i]) - int(s[i]) - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

TEST(HostKey, PublicKeyIsCompressedAndEcdhAgrees) {
    crypto::DeterministicRandom rng(7);
    auto a = InMemoryHostKey::random(rng);
    auto b = InMemoryHostKey::random_boxed(rng);
    const auto pa = a.public_key();
    const auto pb = b->public_key();
    ASSERT_EQ(pa.size(), 33u);
    EXPECT_TRUE(pa[0] == 0x02 || pa[0] == 0x03);
    EXPECT_NE(pa, pb);

    auto ab = a.ecdh(pb);
    auto ba = b->ecdh(pa);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->array(), ba->array());

    // The peer's uncompressed form names the same point and so the same secret.
    auto peer = crypto::p256::PublicKey::from_sec1(pb);
    ASSERT_TRUE(peer);
    auto ab_uncompressed = a.ecdh(peer->uncompressed());
    ASSERT_TRUE(ab_uncompressed);
    EXPECT_EQ(ab_uncompressed->array(), ab->array());
}

TEST(HostKey, EcdhRefusesWhatIsNoPoint) {
    crypto::DeterministicRandom rng(8);
    auto a = InMemoryHostKey::random(rng);
    const auto full = crypto::p256::PublicKey::from_sec1(a.public_key())->uncompressed();
    // y + 1 keeps x but leaves the curve (y and −y are the only roots).
    crypto::Bytes off_curve(full.begin(), full.end());
    // Byte 64 is the last of 04, x (1 to 32), y (33 to 64). Flipping its low bit moves y by one,
    // up if it was even and down if odd.
    off_curve[64] ^= 0x01;
    auto hybrid = full;
    // 0x06 is a SEC1 hybrid tag; x and y are still the valid point's, so the lead byte alone must
    // cause the refusal.
    hybrid[0] = 0x06;
    const std::vector<crypto::Bytes> bad = {crypto::Bytes(33, 0), crypto::Bytes{0x00}, off_curve,
                                            crypto::Bytes(hybrid.begin(), hybrid.end()),
                                            crypto::Bytes{}};
    for (const auto& peer : bad) {
        auto r = a.ecdh(peer);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), "p256 error: invalid P-256 public key for ECDH");
    }
}

TEST(HostKey, SignaturesVerifyAndAreStrict) {
    crypto::DeterministicRandom rng(9);
    auto key = InMemoryHostKey::random(rng);
    const auto digest = CertEqSigningDigest::derive(crypto::view("transcript"));
    auto sig = key.sign(digest.view());
    ASSERT_TRUE(sig);
    // The DER ceiling for P-256: 2 header bytes plus two integers of 2 + 33 bytes, where the 33rd
    // is a sign pad.
    EXPECT_LE(sig->size(), 72u);
    EXPECT_EQ(*key.sign(digest.view()), *sig);  // deterministic
    EXPECT_TRUE(verify_host_key_signature(key.public_key(), digest.view(), *sig));

    // The uncompressed form of the host key is a valid SEC1 key too.
    const auto uncompressed = crypto::p256::PublicKey::from_sec1(key.public_key())->uncompressed();
    EXPECT_TRUE(verify_host_key_signature(uncompressed, digest.view(), *sig));

    auto changed = digest;
    changed.bytes[0] ^= 1;
    auto r = verify_host_key_signature(key.public_key(), changed.view(), *sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "p256-ecdsa error: P-256 ECDSA signature verification failed");

    // Another key's signature over the same digest.
    auto other = InMemoryHostKey::random(rng);
    // This signature is well formed, so it passes the encoding check and fails only in the curve
    // equation, hence the same text as for the changed digest.
    r = verify_host_key_signature(key.public_key(), digest.view(), *other.sign(digest.view()));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "p256-ecdsa error: P-256 ECDSA signature verification failed");
}

TEST(HostKey, NonCanonicalSignatureFormsAreRefused) {
    crypto::DeterministicRandom rng(10);
    auto key = InMemoryHostKey::random(rng);
    const auto msg = crypto::sha256(crypto::view("m"));
    const auto der = *key.sign(msg);
    auto parsed = crypto::p256::parse_der(der);
    ASSERT_TRUE(parsed);

    // The high-S twin verifies as plain ECDSA but is not the canonical form.
    crypto::p256::Signature twin = *parsed;
    twin.s = order_minus(parsed->s);
    ASSERT_FALSE(twin.is_low_s());
    auto pub = crypto::p256::PublicKey::from_sec1(key.public_key());
    // Shows that the twin is mathematically valid, so its refusal below can only come from the
    // low-S rule.
    ASSERT_TRUE(crypto::p256::verify(*pub, msg, twin));

    // A redundant leading zero in r: 30 L 02 lr r… → 30 L+1 02 lr+1 00 r…
    crypto::Bytes padded = der;
    // Both length bytes must grow with the insertion, for example 30 44 02 20 to 30 45 02 21 00,
    // so that the pad is the only defect. The lengths stay below 128 and fit one byte.
    padded[1] += 1;
    padded[3] += 1;
    padded.insert(padded.begin() + 4, 0x00);

    // The outer length still covers only the original sequence, so the verifier has to insist on
    // consuming the whole input.
    crypto::Bytes trailing = der;
    trailing.push_back(0x00);

    for (const auto& bad : {twin.to_der(), padded, trailing, crypto::Bytes{}}) {
        auto r = verify_host_key_signature(key.public_key(), msg, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()),
                  "p256-ecdsa error: malformed or non-canonical DER-encoded ECDSA signature");
    }

    // The key is checked before the signature.
    auto r = verify_host_key_signature(crypto::Bytes(33, 0), msg, padded);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()),
              "p256 error: invalid P-256 public key for signature verification");
}

TEST(HostKey, CertEqDigestIsTheTaggedHash) {
    const auto tag = crypto::sha256(crypto::view("ChillDKG/certeq"));
    crypto::Bytes both(tag.begin(), tag.end());
    // The tag hash goes in twice, as in BIP340, filling one 64-byte SHA-256 block before the
    // transcript. With an empty transcript that prefix is all that is hashed.
    both.insert(both.end(), tag.begin(), tag.end());
    EXPECT_EQ(CertEqSigningDigest::derive({}).bytes, crypto::sha256(both));

    crypto::Bytes with_input = both;
    with_input.push_back(0xab);
    EXPECT_EQ(CertEqSigningDigest::derive(crypto::Bytes{0xab}).bytes, crypto::sha256(with_input));
}

TEST(AuthKeyToIdentifier, IsHidOfTheKeyBytes) {
    crypto::DeterministicRandom rng(11);
    const auto key = InMemoryHostKey::random(rng).public_key();
    crypto::ByteArray<33> auth{};
    std::copy(key.begin(), key.end(), auth.begin());

    auto a = auth_key_to_identifier(auth);
    auto b = auth_key_to_identifier(auth);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(a->to_scalar().is_zero());
    // The key is a P-256 point, but its identifier is a scalar of the secp256k1 group, hashed from
    // the 33 encoded bytes.
    EXPECT_EQ(a->to_scalar(), quorix_secp256k1_tr::Secp256K1Sha256TR::HID(auth));

    auto other = auth;
    // The altered bytes need not encode a curve point; an identifier is still expected, and it
    // must differ.
    other[32] ^= 1;
    EXPECT_NE(*auth_key_to_identifier(other), *a);
}

}  // namespace
}  // namespace pelu_dkg::host_key
