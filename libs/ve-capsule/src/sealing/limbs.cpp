/*
 * Splits a 256-bit scalar into eleven limbs, lowest first, ten of 24 bits and a last one of 16,
 * and puts it back together; limb_weights gives the factor base^i of each limb.
 */
#include "ve_capsule/sealing/limbs.hpp"

namespace ve_capsule::limbs {

using crypto::secp256k1::Scalar;

LimbVector decompose_secret(const Scalar& x) noexcept {
    crypto::ByteArray<32> be = x.to_bytes();
    crypto::ByteArray<32> le{};
    for (std::size_t i = 0; i < 32; ++i) le[i] = be[31 - i];
    LimbVector out;
    // Limb i takes bytes 3i to 3i+2: for x = 2^24 + 5, limb 0 is 5 and limb 1 is 1.
    for (std::size_t i = 0; i < 10; ++i)
        out[i] = le[3 * i] | static_cast<std::uint32_t>(le[3 * i + 1]) << 8 |
                 static_cast<std::uint32_t>(le[3 * i + 2]) << 16;
    out[10] = le[30] | static_cast<std::uint32_t>(le[31]) << 8;
    // Both buffers hold the secret in full, so they are cleared before returning.
    crypto::wipe(be);
    crypto::wipe(le);
    return out;
}

LimbVector decompose(const Scalar& x) noexcept {
    return decompose_secret(x);
}

Scalar recompose(const LimbVector& limbs) noexcept {
    const Scalar base = Scalar::from_u64(kLimbBase);
    Scalar acc;
    // Horner's rule from the top limb down, so limb 0 is added last and is not multiplied.
    for (std::size_t i = kLimbCount; i-- > 0;) acc = acc * base + Scalar::from_u64(limbs[i]);
    return acc;
}

const std::array<Scalar, kLimbCount>& limb_weights() {
    static const std::array<Scalar, kLimbCount> weights = [] {
        std::array<Scalar, kLimbCount> w;
        const Scalar base = Scalar::from_u64(kLimbBase);
        w[0] = Scalar::one();
        for (std::size_t i = 1; i < kLimbCount; ++i) w[i] = w[i - 1] * base;
        return w;
    }();
    return weights;
}

}  // namespace ve_capsule::limbs
