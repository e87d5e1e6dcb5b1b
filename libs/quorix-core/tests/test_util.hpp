// Small helpers shared by the tests of this library.
#pragma once

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/testing.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::test {

using crypto::testing::concat;
using crypto::testing::hex;

inline crypto::secp256k1::Scalar scalar(std::uint64_t v) {
    return crypto::secp256k1::Scalar::from_u64(v);
}
// k·G for the generator G, so tests can name points by small numbers; k = 0 gives the identity.
inline crypto::secp256k1::Point point(std::uint64_t k) {
    return crypto::secp256k1::mul_base(scalar(k));
}
// v must not be zero: create refuses it, and the result is dereferenced directly.
inline identifier::Identifier id(std::uint64_t v) {
    return *identifier::Identifier::create(scalar(v));
}

}  // namespace quorix_core::test
