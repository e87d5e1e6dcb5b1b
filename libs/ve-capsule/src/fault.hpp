// Internal faults of the screening code: broken invariants that no input can
// reach. They stop the process instead of returning a wrong answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace ve_capsule::internal {

[[noreturn]] void fatal(std::string_view text) noexcept;

// a * b, clamped to 2^64 - 1 instead of wrapping.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// a * b when it does not overflow.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace ve_capsule::internal
