// A signer's round-2 output: its share z_i of the signature.
#pragma once

#include <cstdint>
#include <map>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::round2 {

using Point = crypto::secp256k1::Point;
using Scalar = crypto::secp256k1::Scalar;

class SignatureShare {
  public:
    static SignatureShare create(const Scalar& share) noexcept { return SignatureShare(share); }

    std::uint8_t version() const noexcept { return version_; }
    const Scalar& share() const noexcept { return share_; }

    // The share alone, 32 bytes big-endian (no header).
    crypto::ByteArray<32> serialize() const noexcept { return share_.to_bytes(); }
    // FieldError MalformedScalar unless exactly 32 bytes below n.
    static error::Result<SignatureShare> deserialize(crypto::ByteView bytes);

    // z_i·G = R_i + (challenge·c_i)·Y_i, where R_i is the signer's commitment
    // share (already negated when the group commitment has odd y) and c_i its
    // coefficient. InvalidSignatureShare naming the signer otherwise.
    error::Result<void> verify(const identifier::Identifier& identifier,
                               const Point& commitment_share, const Point& verifying_share,
                               const Scalar& coefficient, const Scalar& challenge) const;

    bool operator==(const SignatureShare&) const = default;

  private:
    explicit SignatureShare(const Scalar& share) noexcept : share_(share) {}
    std::uint8_t version_ = 0;
    Scalar share_;
};

using SignatureShares = std::map<identifier::Identifier, SignatureShare>;

}  // namespace quorix_core::round2
