/*
 * Product n(n-1)...(n-k+1) as a Scalar, the factor that differentiating z^n k times brings down.
 */
#include "pelu_math/scalar.hpp"

namespace pelu_math::scalar {

Scalar falling_factorial(std::uint32_t n, std::uint32_t k) {
    if (k > n) return Scalar::zero();
    Scalar acc = Scalar::one();
    for (std::uint32_t i = 0; i < k; ++i) acc *= Scalar::from_u64(n - i);
    return acc;
}

}  // namespace pelu_math::scalar
