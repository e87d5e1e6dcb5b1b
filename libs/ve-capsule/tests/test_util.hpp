// Small helpers shared by the capsule library's tests.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::testing {

using crypto::Bytes;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

// The parse result is dereferenced unchecked, so pass only well-formed hex literals.
inline Bytes hex(std::string_view h) {
    return *crypto::from_hex(h);
}

inline crypto::ByteArray<32> hex32(std::string_view h) {
    return *crypto::array_from_hex<32>(h);
}

// Nothing is reduced here, unlike in random_scalar: the 32 bytes must already encode a scalar that
// from_bytes accepts.
inline Scalar scalar_hex(std::string_view h) {
    return *Scalar::from_bytes(hex32(h));
}

// n - 1, the largest scalar.
inline Scalar n_minus_1() {
    // Scalar arithmetic is modulo n, so 0 - 1 wraps round to n - 1.
    return Scalar::zero() - Scalar::one();
}

// Reducing means no draw is rejected or retried, so each call takes exactly 32 bytes from rng.
inline Scalar random_scalar(crypto::RandomSource& rng) {
    return Scalar::from_bytes_reduce(rng.array<32>());
}

// The scalar is dropped, so callers needing the point's discrete log must draw it themselves.
inline Point random_point(crypto::RandomSource& rng) {
    return crypto::secp256k1::mul_base(random_scalar(rng));
}

}  // namespace ve_capsule::testing
