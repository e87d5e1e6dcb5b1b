// Pedersen commitments v*G + b*H with the hiding generator H.
#pragma once

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::pedersen {

struct Commitment {
    crypto::secp256k1::Scalar value;
    crypto::secp256k1::Scalar blinding;
    crypto::secp256k1::Point point;  // value*G + blinding*H

    // Keeps v and b as the witnesses of the point. Constant-time in both.
    static Commitment with_blinding(const crypto::secp256k1::Scalar& v,
                                    const crypto::secp256k1::Scalar& b);
    // The point alone. Constant-time in both scalars.
    static crypto::secp256k1::Point point_of(const crypto::secp256k1::Scalar& v,
                                             const crypto::secp256k1::Scalar& b);
};

}  // namespace ve_capsule::pedersen
