// Lists of secret scalars (witnesses, nonces, blindings). Each scalar wipes
// itself when destroyed, and the allocator wipes every buffer it gives back,
// spare capacity included, so a list leaves nothing behind when it grows or
// is dropped.
#pragma once

#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule {

using SecretScalars =
    std::vector<crypto::secp256k1::Scalar, crypto::WipingAllocator<crypto::secp256k1::Scalar>>;

}  // namespace ve_capsule
