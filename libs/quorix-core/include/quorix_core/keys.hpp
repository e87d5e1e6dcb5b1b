// A member's secret key package and the group's public key package, with
// their compact byte forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_core::keys {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;
using identifier::Identifier;
using verifying_key::VerifyingKey;

// One member's key package. The signing share is secret: the package is
// copied only through clone(), and the share wipes itself when dropped.
//
// Bytes (136 to 138): header, identifier, signing share, verifying share,
// verifying key, min_signers as a varint of at most 3 bytes.
class KeyPackage {
  public:
    static KeyPackage create(const Identifier& identifier, const Scalar& signing_share,
                             const Point& verifying_share, const VerifyingKey& verifying_key,
                             std::uint16_t min_signers);

    KeyPackage(KeyPackage&&) noexcept = default;
    KeyPackage& operator=(KeyPackage&&) noexcept = default;
    KeyPackage(const KeyPackage&) = delete;
    KeyPackage& operator=(const KeyPackage&) = delete;
    ~KeyPackage() = default;  // the signing share wipes itself
    KeyPackage clone() const;

    std::uint8_t version() const noexcept { return version_; }
    const Identifier& identifier() const noexcept { return identifier_; }
    const Scalar& signing_share() const noexcept { return signing_share_; }
    const Point& verifying_share() const noexcept { return verifying_share_; }
    const VerifyingKey& verifying_key() const noexcept { return verifying_key_; }
    std::uint16_t min_signers() const noexcept { return min_signers_; }

    // SerializationError when a point is the identity.
    error::Result<crypto::SecretBytes> serialize() const;
    // DeserializationError on any fault. Bytes after the object are not read.
    static error::Result<KeyPackage> deserialize(crypto::ByteView bytes);

  private:
    KeyPackage(const Identifier& identifier, const Scalar& signing_share,
               const Point& verifying_share, const VerifyingKey& verifying_key,
               std::uint16_t min_signers)
        : identifier_(identifier),
          signing_share_(signing_share),
          verifying_share_(verifying_share),
          verifying_key_(verifying_key),
          min_signers_(min_signers) {}

    std::uint8_t version_ = 0;
    Identifier identifier_;
    Scalar signing_share_;
    Point verifying_share_;
    VerifyingKey verifying_key_;
    std::uint16_t min_signers_;
};

// The group's public key package: every member's verifying share, the group
// key, and (optionally) the threshold.
//
// Bytes: header, count and (identifier, element) entries in ascending
// identifier order, the verifying key, then nothing (min_signers absent) or
// 0x01 and min_signers as a varint.
class PublicKeyPackage {
  public:
    using VerifyingShares = std::map<Identifier, Point>;

    static PublicKeyPackage create(VerifyingShares verifying_shares,
                                   const VerifyingKey& verifying_key,
                                   std::optional<std::uint16_t> min_signers);

    // The group's public package after key generation, from every dealer's
    // commitment: Φ = the sum of the commitments, each member's verifying
    // share Σ x^k·Φ_k (a rank-0 share), the key Φ_0, min_signers the length
    // of Φ. sum_commitments' errors pass on; an empty Φ is IncorrectCommitment.
    static error::Result<PublicKeyPackage> from_dkg_commitments(
        const std::map<Identifier, std::vector<Point>>& commitments);

    std::uint8_t version() const noexcept { return version_; }
    const VerifyingShares& verifying_shares() const noexcept { return verifying_shares_; }
    const VerifyingKey& verifying_key() const noexcept { return verifying_key_; }
    std::optional<std::uint16_t> min_signers() const noexcept { return min_signers_; }

    error::Result<crypto::Bytes> serialize() const;
    // Entries may arrive in any order (a repeated identifier keeps its last
    // value). The trailing min_signers never makes the read fail: anything
    // but 0x01 and a valid varint leaves it absent.
    static error::Result<PublicKeyPackage> deserialize(crypto::ByteView bytes);

    // Same version, same identifiers with equal shares, equal keys and equal
    // min_signers (both absent or both present and equal).
    bool operator==(const PublicKeyPackage&) const = default;

  private:
    PublicKeyPackage(VerifyingShares shares, const VerifyingKey& key,
                     std::optional<std::uint16_t> min)
        : verifying_shares_(std::move(shares)), verifying_key_(key), min_signers_(min) {}

    std::uint8_t version_ = 0;
    VerifyingShares verifying_shares_;
    VerifyingKey verifying_key_;
    std::optional<std::uint16_t> min_signers_;
};

}  // namespace quorix_core::keys
