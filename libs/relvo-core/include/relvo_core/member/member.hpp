// Member keys and member signatures. A device is known to its group by its
// member key, a compressed P-256 point (33 bytes); lists of member keys are
// ordered by those bytes. It proves what it says with ECDSA P-256 over
// SHA-256, RFC 6979 nonces, low-S, in DER, always over a typed message that
// binds the bytes to one purpose label.
#pragma once

#include <compare>
#include <cstddef>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::member {

inline constexpr std::size_t kKeySize = 33;
using KeyBytes = crypto::ByteArray<kKeySize>;

// How the core signs and agrees keys without holding the secret: the helper
// hands the core one of these for the device's member secret.
class Identity {
public:
    virtual ~Identity() = default;

    // The 33-byte compressed member key.
    virtual KeyBytes public_key() const = 0;
    // A member signature over the bytes (callers pass a typed message):
    // low-S DER.
    virtual Result<crypto::Bytes> sign(crypto::ByteView message) const = 0;
    // The x coordinate of the secret scalar times the peer's point.
    virtual Result<crypto::SecretArray<32>> ecdh(const crypto::p256::PublicKey& peer) const = 0;
};

// A device's member secret: a P-256 scalar of 1 … n−1 with its public key.
// The scalar is wiped when the secret is dropped; it moves but never copies.
class MemberSecret final : public Identity {
public:
    // A uniformly drawn scalar.
    static MemberSecret random(crypto::RandomSource& rng);
    // The stored scalar: 32 big-endian bytes of 1 … n−1, or 24 to 31 bytes
    // read as the same number with its leading zero bytes left off. Anything
    // else: State "bad member secret".
    static Result<MemberSecret> from_bytes(crypto::ByteView bytes);

    MemberSecret(MemberSecret&&) noexcept = default;
    MemberSecret& operator=(MemberSecret&&) noexcept = default;

    // The 32-byte big-endian scalar, in a buffer that wipes itself.
    crypto::SecretArray<32> to_bytes() const;
    // The compressed public key.
    KeyBytes public_() const noexcept { return public_key_; }

    KeyBytes public_key() const override { return public_key_; }
    // Never fails: RFC 6979, low-S, DER.
    Result<crypto::Bytes> sign(crypto::ByteView message) const override;
    Result<crypto::SecretArray<32>> ecdh(const crypto::p256::PublicKey& peer) const override;

private:
    explicit MemberSecret(crypto::p256::PrivateKey key) noexcept;

    crypto::p256::PrivateKey key_;
    KeyBytes public_key_;
};

// A parsed member key: a valid P-256 point, held in its compressed form.
class MemberKey {
public:
    // Any SEC1 encoding of a point is parsed first (not a point, the point
    // at infinity, a bad prefix or length: State "bad member key"); the
    // input must then be the point's 33-byte compressed form (otherwise
    // State "member key isn't compressed").
    static Result<MemberKey> from_bytes(crypto::ByteView bytes);

    const KeyBytes& bytes() const noexcept { return bytes_; }
    const crypto::p256::PublicKey& point() const noexcept { return point_; }

    bool operator==(const MemberKey& other) const noexcept { return bytes_ == other.bytes_; }
    std::strong_ordering operator<=>(const MemberKey& other) const noexcept {
        return bytes_ <=> other.bytes_;
    }

private:
    MemberKey(const KeyBytes& bytes, const crypto::p256::PublicKey& point)
        : bytes_(bytes), point_(point) {}

    KeyBytes bytes_;
    crypto::p256::PublicKey point_;
};

// The bytes a member signs: "pelu/p256-canonical-message/v1", the label's
// length (u16), the label, the payload's length (u32), the payload; 36 bytes
// more than label and payload. A label of 65,536 bytes or more or a payload
// of 2^32 bytes or more stops the program ("a short domain", "a bounded
// payload"): labels are constants and payloads are capped far below.
crypto::Bytes typed_message(std::string_view label, crypto::ByteView payload);

// The one signature check of the core, in this order: the 33 bytes are a
// point (else State "bad member key"); the signature is canonical low-S DER
// (else State "a signature isn't low-S DER"); it verifies over the message
// (else State "a signature doesn't verify").
Result<void> verify_signature(std::span<const std::uint8_t, kKeySize> key, crypto::ByteView message,
                              crypto::ByteView signature);

}  // namespace relvo_core::member
