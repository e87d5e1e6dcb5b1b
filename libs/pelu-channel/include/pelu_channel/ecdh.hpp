// The ephemeral P-256 key pair of one end of a setup channel and its key
// agreement with the other end's 33-byte key.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_channel/error.hpp"

namespace pelu_channel::ecdh {

// The 32-byte x coordinate of the ECDH point; wiped when dropped.
class SharedSecret {
public:
    explicit SharedSecret(crypto::SecretArray<32> bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::ByteView view() const noexcept { return bytes_.view(); }
    const crypto::SecretArray<32>& secret() const noexcept { return bytes_; }

private:
    crypto::SecretArray<32> bytes_;
};

// x(secret · peer). Fails with EcdhFailed "ECDH result is identity point",
// which a valid key and a point of this prime-order curve never give.
error::Result<SharedSecret> ecdh_compute(const crypto::p256::PrivateKey& secret,
                                         const crypto::p256::PublicKey& peer);

// A secret scalar of 1 … n−1 with its public point; the scalar is wiped
// when the pair is dropped or consumed by agree().
class EphemeralKeyPair {
public:
    // Draws 32 bytes at a time until they are a valid scalar.
    static EphemeralKeyPair generate(crypto::RandomSource& rng = crypto::os_random());

    // 33 bytes: 0x02 (even y) or 0x03 (odd y), then x.
    crypto::ByteArray<33> public_key_bytes() const noexcept;

    // Consumes the pair. The peer's bytes must be a point other than the
    // identity in compressed form (the compact 0x05 ‖ x form is accepted
    // too), else EcdhFailed "invalid peer public key".
    error::Result<SharedSecret> agree(const crypto::ByteArray<33>& peer_public_key) &&;

private:
    explicit EphemeralKeyPair(crypto::p256::PrivateKey key) noexcept : key_(std::move(key)) {}
    crypto::p256::PrivateKey key_;
};

}  // namespace pelu_channel::ecdh
