// Variable-time multi-scalar multiplication for public inputs (binding
// factors and binding commitments): width-5 non-adjacent forms and one shared
// doubling chain. Nothing secret may be passed here.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace quorix_core::scalar_mul {

using Point = crypto::secp256k1::Point;
using Scalar = crypto::secp256k1::Scalar;

// The width-5 non-adjacent form of a scalar, least significant digit first:
// 257 digits, each 0 or odd in −15…15, non-zero digits at least 5 apart.
std::array<std::int8_t, 257> non_adjacent_form(const Scalar& k);

// P, 3P, 5P, …, 15P.
class LookupTable5 {
  public:
    static LookupTable5 from(const Point& p);
    // x·P for odd x in 1…15.
    const Point& select(unsigned x) const noexcept { return entries_[x / 2]; }

  private:
    std::array<Point, 8> entries_;
};

struct VartimeMultiscalarMul {
    // Σ scalars[i]·points[i]; entries past the shorter list are ignored, and
    // empty lists give the identity.
    static Point vartime_multiscalar_mul(std::span<const Scalar> scalars,
                                         std::span<const Point> points);
};

}  // namespace quorix_core::scalar_mul
