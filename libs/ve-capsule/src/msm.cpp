#include "ve_capsule/msm.hpp"

#include <algorithm>

namespace ve_capsule::msm {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

Point generator_mul(const Scalar& s) noexcept {
    return sp::mul_base(s);
}

Point msm(std::span<const Point> points, std::span<const Scalar> scalars) {
    const std::size_t k = std::min(points.size(), scalars.size());
    if (k == 0) return Point::identity();
    if (k == 1) return sp::mul(points[0], scalars[0]);
    // The linear combination leaves out identity points (public) and sums
    // every scalar, zero or not, in the same time: dropping zero scalars
    // here would let the running time count the zero digits of a witness.
    return sp::lincomb(scalars.first(k), points.first(k));
}

Point msm_vartime_public(std::span<const Point> points, std::span<const Scalar> scalars) {
    const std::size_t k = std::min(points.size(), scalars.size());
    return sp::msm_var(scalars.first(k), points.first(k));
}

}  // namespace ve_capsule::msm
