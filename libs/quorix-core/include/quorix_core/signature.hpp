// A Schnorr signature (R, z), written as the 64-byte BIP-340 form: the
// x-coordinate of R, then z.
#pragma once

#include "crypto/secp256k1/point.hpp"
#include "quorix_core/error.hpp"

namespace quorix_core::signature {

class Signature {
  public:
    Signature(const crypto::secp256k1::Point& R, const crypto::secp256k1::Scalar& z) noexcept
        : R_(R), z_(z) {}

    const crypto::secp256k1::Point& R() const noexcept { return R_; }
    const crypto::secp256k1::Scalar& z() const noexcept { return z_; }

    // GroupError InvalidIdentityElement when R is the identity.
    error::Result<crypto::ByteArray<64>> serialize() const;
    // Exactly 64 bytes (else MalformedSignature); R is lifted with even y
    // (GroupError MalformedElement when x is no curve point); z must be below
    // n (FieldError MalformedScalar).
    static error::Result<Signature> deserialize(crypto::ByteView bytes);

    bool operator==(const Signature&) const = default;

  private:
    crypto::secp256k1::Point R_;
    crypto::secp256k1::Scalar z_;
};

}  // namespace quorix_core::signature
