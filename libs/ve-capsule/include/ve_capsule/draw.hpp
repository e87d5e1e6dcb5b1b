// The capsule's random scalars: 32 bytes from the caller's random source read
// big-endian, drawn again until they are below the group order. Where zero is
// refused (masks, nonces) a zero draw is wiped and drawn again, and 256 zero
// draws in a row give up (the caller reports its own text).
#pragma once

#include <optional>

#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::draw {

// Zero allowed (blindings).
crypto::secp256k1::Scalar canonical_scalar(crypto::RandomSource& rng);

// Never zero; none after 256 draws that were all zero.
std::optional<crypto::secp256k1::Scalar> nonzero_scalar(crypto::RandomSource& rng);

}  // namespace ve_capsule::draw
