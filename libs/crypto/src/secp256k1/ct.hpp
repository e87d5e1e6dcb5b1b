// Constant-time helpers shared by the secp256k1 sources.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(BREVANT_NO_VALGRIND) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define BREVANT_HAVE_MEMCHECK 1
#endif

namespace crypto::secp256k1::ct {

// Hides a value from the optimiser so that a mask built from a secret bit is
// not turned back into a branch.
inline std::uint64_t barrier(std::uint64_t v) noexcept {
    __asm__("" : "+r"(v));
    return v;
}

// All ones when flag is 1, zero when flag is 0.
inline std::uint64_t mask_from_bit(std::uint64_t flag) noexcept {
    return barrier(0 - (flag & 1));
}

// 1 when v is zero, else 0, without a branch.
inline std::uint64_t is_zero_u64(std::uint64_t v) noexcept {
    return 1 ^ ((v | (0 - v)) >> 63);
}

// 1 when a == b.
inline std::uint64_t eq_u64(std::uint64_t a, std::uint64_t b) noexcept {
    return is_zero_u64(a ^ b);
}

// Marks a value that was computed from secrets but is public by design (a
// signature, a public key, the validity of a key) as such for the
// constant-time checker run under valgrind. Outside valgrind this costs a few
// instructions and does nothing.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef BREVANT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

template <class T>
inline T declassified(T v) noexcept {
    declassify(&v, sizeof v);
    return v;
}

}  // namespace crypto::secp256k1::ct
