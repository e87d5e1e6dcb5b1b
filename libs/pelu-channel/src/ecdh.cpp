/*
 * Runs one P-256 key agreement from a fresh pair to the shared x coordinate. public_key_bytes()
 * has to be called before agree(), which moves the private key out of the pair. agree() decodes
 * the peer's bytes and leaves the multiplication to ecdh_compute().
 */
#include "pelu_channel/ecdh.hpp"

namespace pelu_channel::ecdh {

using error::ChannelError;

error::Result<SharedSecret> ecdh_compute(const crypto::p256::PrivateKey& secret,
                                         const crypto::p256::PublicKey& peer) {
    auto x = secret.ecdh(peer);
    if (!x) return std::unexpected(ChannelError::ecdh_failed("ECDH result is identity point"));
    return SharedSecret(std::move(*x));
}

EphemeralKeyPair EphemeralKeyPair::generate(crypto::RandomSource& rng) {
    return EphemeralKeyPair(crypto::p256::PrivateKey::generate(rng));
}

crypto::ByteArray<33> EphemeralKeyPair::public_key_bytes() const noexcept {
    return key_.public_key().compressed();
}

error::Result<SharedSecret> EphemeralKeyPair::agree(
    const crypto::ByteArray<33>& peer_public_key) && {
    // Moved into this scope, so the scalar is wiped on every return below.
    const crypto::p256::PrivateKey key = std::move(key_);
    auto peer = crypto::p256::PublicKey::from_sec1_or_compact(peer_public_key);
    // Refused here, so ecdh_compute() sees only decoded keys and its own failure keeps a separate
    // reason.
    if (!peer) return std::unexpected(ChannelError::ecdh_failed("invalid peer public key"));
    return ecdh_compute(key, *peer);
}

}  // namespace pelu_channel::ecdh
