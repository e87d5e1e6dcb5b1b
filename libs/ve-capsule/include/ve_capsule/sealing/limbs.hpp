// The limb form of a scalar: 11 unsigned limbs, limb 0 the least
// significant, limbs 0..9 of 24 bits and limb 10 of 16 bits (10 * 24 + 16 =
// 256), so that an opener recovers each limb by a discrete logarithm below
// 2^24.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::limbs {

inline constexpr std::size_t kLimbCount = 11;
inline constexpr unsigned kLimbBits = 24;
inline constexpr std::uint32_t kLimbBase = 1u << kLimbBits;  // B = 2^24
inline constexpr unsigned kTopLimbBits = 16;

// 11 limbs; wiped when destroyed, since the limbs of a secret are secret.
class LimbVector {
public:
    LimbVector() noexcept { v_.fill(0); }
    explicit LimbVector(const std::array<std::uint32_t, kLimbCount>& v) noexcept : v_(v) {}
    LimbVector(const LimbVector&) = default;
    LimbVector& operator=(const LimbVector&) = default;
    ~LimbVector() { crypto::wipe(v_.data(), sizeof v_); }

    std::uint32_t& operator[](std::size_t i) noexcept { return v_[i]; }
    std::uint32_t operator[](std::size_t i) const noexcept { return v_[i]; }
    static constexpr std::size_t size() noexcept { return kLimbCount; }
    const std::array<std::uint32_t, kLimbCount>& values() const noexcept { return v_; }

    // Compares public limb vectors (tests, the limbs of n - 1); variable time.
    bool operator==(const LimbVector& o) const noexcept { return v_ == o.v_; }

private:
    std::array<std::uint32_t, kLimbCount> v_;
};

// For secret scalars: no branch or index on the value; every byte copy is wiped.
LimbVector decompose_secret(const crypto::secp256k1::Scalar& x) noexcept;
// For public scalars (the limbs of n - 1); the same result.
LimbVector decompose(const crypto::secp256k1::Scalar& x) noexcept;
// Sum of limb_i * 2^(24 i) modulo n, top limb first; limb widths unchecked.
crypto::secp256k1::Scalar recompose(const LimbVector& limbs) noexcept;
// w_i = 2^(24 i), i = 0..10 (all below n).
const std::array<crypto::secp256k1::Scalar, kLimbCount>& limb_weights();

}  // namespace ve_capsule::limbs
