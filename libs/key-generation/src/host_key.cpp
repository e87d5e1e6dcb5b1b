#include "pelu_dkg/host_key.hpp"

#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace pelu_dkg::host_key {

namespace {

std::unexpected<CryptoError> primitive(const char* name, const char* message) {
    return std::unexpected(CryptoError::primitive(name, message));
}

}  // namespace

InMemoryHostKey InMemoryHostKey::random(crypto::RandomSource& rng) {
    return InMemoryHostKey(crypto::p256::PrivateKey::generate(rng));
}

std::unique_ptr<HostKeyOps> InMemoryHostKey::random_boxed(crypto::RandomSource& rng) {
    return std::make_unique<InMemoryHostKey>(random(rng));
}

crypto::Bytes InMemoryHostKey::public_key() const {
    const auto compressed = key_.public_key().compressed();
    return crypto::Bytes(compressed.begin(), compressed.end());
}

Result<crypto::SecretArray<32>> InMemoryHostKey::ecdh(crypto::ByteView peer_public_key) const {
    // from_sec1 refuses the identity (0x00 or 33 zero bytes), the hybrid
    // forms and points off the curve, so a peer can't force a known secret.
    auto peer = crypto::p256::PublicKey::from_sec1(peer_public_key);
    if (!peer) return primitive("p256", "invalid P-256 public key for ECDH");
    auto shared = key_.ecdh(*peer);
    if (!shared) return primitive("p256", "invalid P-256 public key for ECDH");
    return std::move(*shared);
}

Result<crypto::Bytes> InMemoryHostKey::sign(crypto::ByteView message) const {
    return pelu_types::p256_ecdsa::sign_low_s_der(key_, message);
}

CertEqSigningDigest CertEqSigningDigest::derive(crypto::ByteView eq_input) {
    return CertEqSigningDigest{crypto::secp256k1::tagged_hash("ChillDKG/certeq", eq_input)};
}

Result<void> verify_host_key_signature(crypto::ByteView host_public_key, crypto::ByteView message,
                                       crypto::ByteView signature) {
    auto key = crypto::p256::PublicKey::from_sec1(host_public_key);
    if (!key) return primitive("p256", "invalid P-256 public key for signature verification");
    // Only the one canonical low-S byte form is accepted, so a relayed
    // certificate can't be re-encoded into a second valid one.
    auto sig = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature);
    if (!sig)
        return primitive("p256-ecdsa", "malformed or non-canonical DER-encoded ECDSA signature");
    // The parser already holds r and s to 1 … n−1; from_raw checks it again
    // where the verification needs it.
    if (!crypto::p256::Signature::from_raw(sig->to_raw()) ||
        !crypto::p256::verify(*key, message, *sig)) {
        return primitive("p256-ecdsa", "P-256 ECDSA signature verification failed");
    }
    return {};
}

}  // namespace pelu_dkg::host_key
