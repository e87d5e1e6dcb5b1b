// Small helpers on secp256k1 scalars used by the interpolation code.
#pragma once

#include <cstdint>

#include "crypto/secp256k1/scalar.hpp"

namespace pelu_math::scalar {

using Scalar = crypto::secp256k1::Scalar;

// n·(n−1)·…·(n−k+1) in the scalar field: the factor that the k-th derivative
// puts in front of the coefficient of z^n. Zero when k > n, one when k = 0.
Scalar falling_factorial(std::uint32_t n, std::uint32_t k);

}  // namespace pelu_math::scalar
