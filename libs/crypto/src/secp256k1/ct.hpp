// Constant-time helpers shared by the secp256k1 sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/declassify.hpp"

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

// Big-endian bytes b[0..32) as four little-endian 64-bit words.
inline void words_from_be(const std::uint8_t* b, std::uint64_t w[4]) noexcept {
    for (int i = 0; i < 4; ++i) {
        std::uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = v << 8 | b[(3 - i) * 8 + j];
        w[i] = v;
    }
}

// The declassification of values public by design (crypto/declassify.hpp).
using crypto::declassified;
using crypto::declassify;

}  // namespace crypto::secp256k1::ct
