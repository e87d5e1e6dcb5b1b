// Variable-time multi-scalar multiplication for public inputs (binding
// factors and binding commitments). There is one implementation in the
// project, crypto::secp256k1::msm_var; this is the FROST layer's name for it.
// Nothing secret may be passed here.
#pragma once

#include <span>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace quorix_core::scalar_mul {

using Point = crypto::secp256k1::Point;
using Scalar = crypto::secp256k1::Scalar;

struct VartimeMultiscalarMul {
    // Σ scalars[i]·points[i]; entries past the shorter list are ignored, and
    // empty lists give the identity.
    static Point vartime_multiscalar_mul(std::span<const Scalar> scalars,
                                         std::span<const Point> points) {
        return crypto::secp256k1::msm_var(scalars, points);
    }
};

}  // namespace quorix_core::scalar_mul
