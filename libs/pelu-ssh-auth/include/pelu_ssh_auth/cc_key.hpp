// The relay keys: a device's own BIP-340 relay key and the group's relay-room
// key, derived from the group's chain code. Both sign deterministically
// (zero auxiliary randomness), so every device that holds the room key makes
// the same signature on the same digest.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace pelu_ssh_auth::cc_key {

// One device's relay key. The secret scalar always belongs to the even-Y
// point, so the 33-byte public key always starts with 0x02.
class RelayKey {
  public:
    // Big-endian; none for zero or a value not below n (never reduced).
    static std::optional<RelayKey> from_secret_bytes(const crypto::ByteArray<32>& secret);

    RelayKey(RelayKey&& other) noexcept;
    RelayKey& operator=(RelayKey&& other) noexcept;
    RelayKey(const RelayKey&) = delete;
    RelayKey& operator=(const RelayKey&) = delete;
    ~RelayKey();

    // 0x02 ‖ x-only key.
    const crypto::ByteArray<33>& public_key() const noexcept { return public_key_; }
    const crypto::ByteArray<32>& xonly_public_key() const noexcept { return xonly_; }

    // Signature of TaggedHash::relay_token over the context, this key's
    // public key, the time and the nonce.
    crypto::ByteArray<64> sign_token(crypto::ByteView context, std::uint64_t time,
                                     const crypto::ByteArray<32>& nonce) const;

  private:
    friend class CcKey;
    friend struct RelayKeyTestAccess;

    // Takes a non-zero scalar; negates it when its point has odd y.
    explicit RelayKey(const crypto::secp256k1::Scalar& secret) noexcept;
    void clear() noexcept;
    // BIP-340 over a 32-byte digest with 32 zero bytes of auxiliary
    // randomness; none only on an internal failure.
    std::optional<crypto::ByteArray<64>> sign_digest(const crypto::ByteArray<32>& digest) const;

    crypto::secp256k1::Scalar secret_;
    crypto::ByteArray<32> xonly_{};
    crypto::ByteArray<33> public_key_{};
};

// The group's relay-room signing key: exactly one RelayKey.
class CcKey {
  public:
    // HKDF-SHA256 (salt "pelu-cc-key-v1", IKM the chain code, the given info,
    // 32 bytes) reduced modulo n; none when that is zero. Callers pass the
    // x-only key of the group's taproot output point as info.
    static std::optional<CcKey> derive(const crypto::ByteArray<32>& chain_code,
                                       const crypto::ByteArray<32>& info);

    const crypto::ByteArray<33>& public_key() const noexcept { return key_.public_key(); }
    const crypto::ByteArray<32>& xonly_public_key() const noexcept {
        return key_.xonly_public_key();
    }

    // Signature of TaggedHash::signer_auth (context, time).
    crypto::ByteArray<64> sign_signer_auth(crypto::ByteView context, std::uint64_t time) const;
    // Signature of TaggedHash::push_register over the context, this key's
    // public key, the device key, the payload and the time.
    crypto::ByteArray<64> sign_push_register(const crypto::ByteArray<32>& context,
                                             const crypto::ByteArray<33>& device_key,
                                             crypto::ByteView payload, std::uint64_t time) const;
    // Endorses a device's relay key for the room: the signature of the tagged
    // hash "pelu-relay-endorse-v1" over context ‖ this key's public key ‖
    // relay key.
    crypto::ByteArray<64> sign_relay_endorsement(
        const crypto::ByteArray<32>& context, const crypto::ByteArray<33>& relay_public_key) const;

    // BIP-340 verification of a signature on a 32-byte digest. Bad key or
    // signature bytes give false, never an error.
    static bool verify_with_xonly(const crypto::ByteArray<32>& xonly_public_key,
                                  const crypto::ByteArray<32>& digest,
                                  const crypto::ByteArray<64>& signature) noexcept;

  private:
    explicit CcKey(RelayKey key) noexcept : key_(std::move(key)) {}
    RelayKey key_;
};

}  // namespace pelu_ssh_auth::cc_key
