// Overflow-aware arithmetic on the bounds, rows and multiples of the screens.
#pragma once

#include <cstdint>

namespace ve_capsule::internal {

// a * b, clamped to 2^64 - 1 instead of wrapping.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// a + b, clamped to 2^64 - 1 instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// a * b when it does not overflow.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace ve_capsule::internal
