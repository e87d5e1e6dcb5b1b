// Host keys: the fresh P-256 key pair a member holds for one key generation
// or share refresh. Peers encrypt that member's secret shares to it (ECDH),
// and the member signs the CertEq digest with it so that everyone can check
// that all members saw the same round-1 transcript.
#pragma once

#include <memory>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_types/error.hpp"

namespace pelu_dkg::host_key {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;

// What the key-generation rounds need of a host key. The rounds own it as a
// boxed object and drop it (and with it the secret) when the ceremony ends.
class HostKeyOps {
  public:
    virtual ~HostKeyOps() = default;

    // 33 bytes, SEC1 compressed.
    virtual crypto::Bytes public_key() const = 0;
    // The x coordinate of secret × peer point; the peer key may be compressed
    // or uncompressed SEC1. Primitive error ("p256", "invalid P-256 public
    // key for ECDH") when it is no point of the curve.
    virtual Result<crypto::SecretArray<32>> ecdh(crypto::ByteView peer_public_key) const = 0;
    // Low-S DER ECDSA over SHA-256 of the message bytes (a 32-byte digest is
    // signed like any other byte string), deterministic nonce.
    virtual Result<crypto::Bytes> sign(crypto::ByteView message) const = 0;
};

// The host key held in memory. The secret scalar is wiped when the key is
// dropped; the key is never copied.
class InMemoryHostKey final : public HostKeyOps {
  public:
    // A uniform non-zero scalar below the group order.
    static InMemoryHostKey random(crypto::RandomSource& rng = crypto::os_random());
    // The same, boxed for the rounds.
    static std::unique_ptr<HostKeyOps> random_boxed(
        crypto::RandomSource& rng = crypto::os_random());

    crypto::Bytes public_key() const override;
    Result<crypto::SecretArray<32>> ecdh(crypto::ByteView peer_public_key) const override;
    Result<crypto::Bytes> sign(crypto::ByteView message) const override;

  private:
    explicit InMemoryHostKey(crypto::p256::PrivateKey key) noexcept : key_(std::move(key)) {}
    crypto::p256::PrivateKey key_;
};

// The digest every member signs in the CertEq round: the BIP-340 tagged hash
// with tag "ChillDKG/certeq" over the equality input.
struct CertEqSigningDigest {
    crypto::ByteArray<32> bytes{};

    static CertEqSigningDigest derive(crypto::ByteView eq_input);
    crypto::ByteView view() const noexcept { return bytes; }
    bool operator==(const CertEqSigningDigest&) const = default;
};

// Checks a host-key signature: the key must be a SEC1 P-256 point, the
// signature exactly its canonical low-S DER form, and ECDSA over SHA-256 of
// the message must verify. Each failure is a primitive error with its own text.
Result<void> verify_host_key_signature(crypto::ByteView host_public_key, crypto::ByteView message,
                                       crypto::ByteView signature);

}  // namespace pelu_dkg::host_key
