// Branch-free helpers for the code that handles secret values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ve_capsule::ct_util {

// Hides a value from the optimiser so that a mask built from a secret bit is
// not turned back into a branch.
inline std::uint64_t barrier(std::uint64_t v) noexcept {
    __asm__("" : "+r"(v));
    return v;
}

// All ones when bit is 1, zero when it is 0.
inline std::uint64_t mask(std::uint64_t bit) noexcept {
    return barrier(0 - (bit & 1));
}

// 1 when v is zero, else 0.
inline std::uint64_t is_zero(std::uint64_t v) noexcept {
    return 1 ^ ((v | (0 - v)) >> 63);
}

// 1 when a < b (unsigned), else 0.
inline std::uint64_t less_than(std::uint64_t a, std::uint64_t b) noexcept {
    return (a ^ ((a ^ b) | ((a - b) ^ b))) >> 63;
}

// b when bit is 1, a when it is 0.
inline std::uint64_t select(std::uint64_t bit, std::uint64_t b, std::uint64_t a) noexcept {
    return a ^ (mask(bit) & (a ^ b));
}

}  // namespace ve_capsule::ct_util
