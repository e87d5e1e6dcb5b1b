// Marks a value that was computed from secrets but is public by design (a
// signature, a public key or commitment, whether a key or share is valid, the
// outcome of a check) as such for the constant-time check programs, which run
// the code under valgrind's memcheck with the secrets marked undefined. Code
// may branch on a value only once it is declassified; every call says why
// the value is public. Outside valgrind this costs a few instructions and
// does nothing.
#pragma once

#include <cstddef>

#if !defined(BREVANT_NO_VALGRIND) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define BREVANT_HAVE_MEMCHECK 1
#endif

namespace crypto {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef BREVANT_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

template <class T>
inline void declassify(const T& v) noexcept {
    declassify(&v, sizeof v);
}

template <class T>
inline T declassified(T v) noexcept {
    declassify(&v, sizeof v);
    return v;
}

}  // namespace crypto
