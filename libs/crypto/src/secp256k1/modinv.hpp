// Modular inversion by division steps (the Bernstein-Yang "divstep"
// iteration), in variable time for public values and in constant time for
// secret ones. Numbers are held in five signed 62-bit limbs: limbs 0..3 in
// [0, 2^62), limb 4 signed.
#pragma once

#include <cstdint>

namespace crypto::secp256k1::modinv {

struct Signed62 {
    std::int64_t v[5];
};

struct Modulus {
    Signed62 m;             // the odd modulus
    std::uint64_t m_inv62;  // m^-1 mod 2^62
};

// p = 2^256 - 2^32 - 977 and the group order n.
inline constexpr Modulus kFieldModulus = {{{0x3FFFFFFEFFFFFC2FLL, 0x3FFFFFFFFFFFFFFFLL,
                                            0x3FFFFFFFFFFFFFFFLL, 0x3FFFFFFFFFFFFFFFLL, 0xFF}},
                                          0x27C7F6E22DDACACFULL};
inline constexpr Modulus kOrderModulus = {{{0x3FD25E8CD0364141LL, 0x2ABB739ABD2280EELL,
                                            0x3FFFFFFFFFFFFFEBLL, 0x3FFFFFFFFFFFFFFFLL, 0xFF}},
                                          0x34F20099AA774EC1ULL};

Signed62 from_words(const std::uint64_t w[4]) noexcept;
void to_words(const Signed62& a, std::uint64_t w[4]) noexcept;

// x^-1 mod m for 0 <= x < m (0 gives 0). Running time depends on x.
Signed62 inverse_var(const Signed62& x, const Modulus& mod) noexcept;

// The same for secret x: no branch or memory index depends on x.
Signed62 inverse_ct(const Signed62& x, const Modulus& mod) noexcept;

}  // namespace crypto::secp256k1::modinv
