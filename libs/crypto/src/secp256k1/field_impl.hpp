// Inline field arithmetic on five 52-bit limbs, shared by the field, point
// and hash-to-curve sources so that the point formulas compile to straight
// code.
//
// Magnitude rules. Every FieldElement that leaves an operation here is
// "weakly normalised": limbs 0..3 below 2^53 and limb 4 below 2^49, so the
// value is below 2^257 but not necessarily below p. mul and sqr accept limbs
// below 2^56 (for example the sum of two weakly normalised values, or a
// sub_raw result) and return weakly normalised results. add, sub and negate
// normalise weakly; add_raw and sub_raw do not, and their results may only
// feed mul and sqr. Comparisons, encodings and parity tests normalise fully.
#pragma once

#include <cstdint>

#include "crypto/secp256k1/field.hpp"
#include "secp256k1/ct.hpp"

// The small field operations are forced inline: the point formulas are long
// chains of them, and calls would cost both the call and the overlap of
// independent multiplications.
#define BREVANT_FE_INLINE inline __attribute__((always_inline))

namespace crypto::secp256k1 {

struct FieldAccess {
    static std::uint64_t* limbs(FieldElement& f) noexcept { return f.n_; }
    static const std::uint64_t* limbs(const FieldElement& f) noexcept { return f.n_; }
};

namespace fe {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

inline constexpr u64 kM52 = 0xFFFFFFFFFFFFFULL;
inline constexpr u64 kM48 = 0xFFFFFFFFFFFFULL;
// 2^256 mod p, and 2^260 mod p (the weight of limb 5 folded onto limb 0).
inline constexpr u64 kR256 = 0x1000003D1ULL;
inline constexpr u64 kR260 = 0x1000003D10ULL;

inline u64* L(FieldElement& a) noexcept {
    return FieldAccess::limbs(a);
}
inline const u64* L(const FieldElement& a) noexcept {
    return FieldAccess::limbs(a);
}

BREVANT_FE_INLINE FieldElement make(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4) noexcept {
    FieldElement r;
    u64* n = L(r);
    n[0] = a0;
    n[1] = a1;
    n[2] = a2;
    n[3] = a3;
    n[4] = a4;
    return r;
}

// From four little-endian 64-bit words (a value below 2^256).
BREVANT_FE_INLINE FieldElement from_words(const u64 w[4]) noexcept {
    return make(w[0] & kM52, (w[0] >> 52 | w[1] << 12) & kM52, (w[1] >> 40 | w[2] << 24) & kM52,
                (w[2] >> 28 | w[3] << 36) & kM52, w[3] >> 16);
}

// Limbs below 2^63 to a weakly normalised representation of the same value:
// one carry pass, then the bits above 2^256 folded back onto limb 0 (which
// stays below 2^53).
BREVANT_FE_INLINE void weak_normalize(u64 t[5]) noexcept {
    t[1] += t[0] >> 52;
    t[0] &= kM52;
    t[2] += t[1] >> 52;
    t[1] &= kM52;
    t[3] += t[2] >> 52;
    t[2] &= kM52;
    t[4] += t[3] >> 52;
    t[3] &= kM52;
    u64 x = t[4] >> 48;
    t[4] &= kM48;
    t[0] += x * kR256;
}

// The canonical representative (below p), without branches.
BREVANT_FE_INLINE void normalize(u64 t[5]) noexcept {
    weak_normalize(t);
    // A second full carry pass leaves limbs 0..3 below 2^52 and limb 4 at
    // most 2^48: the value is below 2^256 + 2^52 < 2p.
    t[1] += t[0] >> 52;
    t[0] &= kM52;
    t[2] += t[1] >> 52;
    t[1] &= kM52;
    t[3] += t[2] >> 52;
    t[2] &= kM52;
    t[4] += t[3] >> 52;
    t[3] &= kM52;
    u64 x = t[4] >> 48;
    t[4] &= kM48;
    t[0] += x * kR256;
    t[1] += t[0] >> 52;
    t[0] &= kM52;
    t[2] += t[1] >> 52;
    t[1] &= kM52;
    t[3] += t[2] >> 52;
    t[2] &= kM52;
    t[4] += t[3] >> 52;
    t[3] &= kM52;
    // Subtract p once if the value is at least p, which is when adding
    // 2^256 - p carries past bit 256.
    u64 u[5];
    u[0] = t[0] + kR256;
    u[1] = t[1] + (u[0] >> 52);
    u[0] &= kM52;
    u[2] = t[2] + (u[1] >> 52);
    u[1] &= kM52;
    u[3] = t[3] + (u[2] >> 52);
    u[2] &= kM52;
    u[4] = t[4] + (u[3] >> 52);
    u[3] &= kM52;
    u64 m = ct::barrier(0 - (u[4] >> 48));
    u[4] &= kM48;
    for (int i = 0; i < 5; ++i) t[i] = (t[i] & ~m) | (u[i] & m);
}

// The canonical representative of a public value, in variable time: after
// one weak pass the limbs are already canonical unless limb 0 carried (its
// fold only reaches 2^52 for values just below 2^256) or the value is at
// least p (limbs 1 to 4 all ones), and only those rare values take the
// full pass. Never for secret values.
BREVANT_FE_INLINE void normalize_var(u64 t[5]) noexcept {
    weak_normalize(t);
    if ((t[0] >> 52) == 0 && ((t[4] ^ kM48) | ((t[1] & t[2] & t[3]) ^ kM52)) != 0) return;
    normalize(t);
}

BREVANT_FE_INLINE FieldElement normalized(const FieldElement& a) noexcept {
    FieldElement r = a;
    normalize(L(r));
    return r;
}

// Without normalising: the caller keeps the limbs below 2^56 for mul/sqr.
BREVANT_FE_INLINE FieldElement add_raw(const FieldElement& a, const FieldElement& b) noexcept {
    const u64* x = L(a);
    const u64* y = L(b);
    return make(x[0] + y[0], x[1] + y[1], x[2] + y[2], x[3] + y[3], x[4] + y[4]);
}

BREVANT_FE_INLINE FieldElement add(const FieldElement& a, const FieldElement& b) noexcept {
    FieldElement r = add_raw(a, b);
    weak_normalize(L(r));
    return r;
}

// 4p in limbs: each limb of it exceeds the corresponding limb of any weakly
// normalised value (limbs below 2^53 and 2^49), so 4p - b never underflows.
inline constexpr u64 k4P0 = 0xFFFFEFFFFFC2FULL * 4;
inline constexpr u64 k4P1 = 0xFFFFFFFFFFFFFULL * 4;
inline constexpr u64 k4P4 = 0x0FFFFFFFFFFFFULL * 4;

BREVANT_FE_INLINE FieldElement negate_raw(const FieldElement& b) noexcept {
    const u64* y = L(b);
    return make(k4P0 - y[0], k4P1 - y[1], k4P1 - y[2], k4P1 - y[3], k4P4 - y[4]);
}

BREVANT_FE_INLINE FieldElement negate(const FieldElement& b) noexcept {
    FieldElement r = negate_raw(b);
    weak_normalize(L(r));
    return r;
}

// a - b without normalising (limbs below 2^55): only for mul and sqr.
BREVANT_FE_INLINE FieldElement sub_raw(const FieldElement& a, const FieldElement& b) noexcept {
    const u64* x = L(a);
    const u64* y = L(b);
    return make(x[0] + k4P0 - y[0], x[1] + k4P1 - y[1], x[2] + k4P1 - y[2], x[3] + k4P1 - y[3],
                x[4] + k4P4 - y[4]);
}

BREVANT_FE_INLINE FieldElement sub(const FieldElement& a, const FieldElement& b) noexcept {
    const u64* x = L(a);
    const u64* y = L(b);
    FieldElement r = make(x[0] + k4P0 - y[0], x[1] + k4P1 - y[1], x[2] + k4P1 - y[2],
                          x[3] + k4P1 - y[3], x[4] + k4P4 - y[4]);
    weak_normalize(L(r));
    return r;
}

// a + K p - b without normalising, for K = 8 or 16: K p exceeds every limb
// of b when b is a multiplication result (limbs 0..3 below 2^52, limb 4
// below 2^48 + 2^46) times up to K / 2, or a weakly normalised value times up to
// K / 4. The caller keeps the sum below 2^56 per limb for mul and sqr, or
// normalises it.
template <u64 K>
BREVANT_FE_INLINE FieldElement sub_raw_k(const FieldElement& a, const FieldElement& b) noexcept {
    static_assert(K == 8 || K == 16);
    constexpr u64 p0 = 0xFFFFEFFFFFC2FULL * K, p1 = kM52 * K, p4 = kM48 * K;
    const u64* x = L(a);
    const u64* y = L(b);
    return make(x[0] + p0 - y[0], x[1] + p1 - y[1], x[2] + p1 - y[2], x[3] + p1 - y[3],
                x[4] + p4 - y[4]);
}

// a * k without normalising: limbs below k * 2^53.
BREVANT_FE_INLINE FieldElement scale_raw(const FieldElement& a, u64 k) noexcept {
    const u64* x = L(a);
    return make(x[0] * k, x[1] * k, x[2] * k, x[3] * k, x[4] * k);
}

// Brings limbs below 2^63 to the weakly normalised form.
BREVANT_FE_INLINE FieldElement weak(FieldElement a) noexcept {
    weak_normalize(L(a));
    return a;
}

// a * k for a small k (k <= 32) on a weakly normalised a.
BREVANT_FE_INLINE FieldElement mul_small(const FieldElement& a, u64 k) noexcept {
    const u64* x = L(a);
    FieldElement r = make(x[0] * k, x[1] * k, x[2] * k, x[3] * k, x[4] * k);
    weak_normalize(L(r));
    return r;
}

// The product of two elements with limbs below 2^56, folded as it goes: the
// columns of weight 2^(52k) are summed in the order 3, 8 (folded onto 3 by
// 2^260 = 0x1000003D10 mod p), 4, then 0 to 2 each with the fold of 5 to 7,
// so that only two 128-bit accumulators are live at any time. Each fold
// multiplies the low 52 or 64 bits of an accumulator; the 4 bits of
// column 4 above 2^256 join column 5's low limb as one 56-bit value of
// weight 2^256 (times 2^256 = 0x1000003D1 mod p). The result has limbs 0..3
// below 2^52 and limb 4 below 2^48 + 2^46.
//
// Bounds, for limbs below 2^56: a column is below 5 * 2^112 < 2^115, d stays
// below 2^116 and c below 2^115; the folds multiply values below 2^64 by
// constants below 2^49.
#define BREVANT_FE_MUL_BODY(C0, C1, C2, C3, C4, C5, C6, C7, C8)             \
    constexpr u64 kR260Hi = kR260 << 12; /* below 2^49 */                   \
    u128 d = C3;                                                            \
    u128 c = C8;                                                            \
    d += static_cast<u128>(static_cast<u64>(c)) * kR260;                    \
    u64 hi8 = static_cast<u64>(c >> 64); /* below 2^48 */                   \
    const u64 t3 = static_cast<u64>(d) & kM52;                              \
    d >>= 52;                                                               \
    d += C4;                                                                \
    d += static_cast<u128>(hi8) * kR260Hi;                                  \
    u64 t4 = static_cast<u64>(d) & kM52;                                    \
    d >>= 52;                                                               \
    const u64 tx = t4 >> 48;                                                \
    t4 &= kM48;                                                             \
    d += C5;                                                                \
    c = C0;                                                                 \
    c += static_cast<u128>((static_cast<u64>(d) & kM52) << 4 | tx) * kR256; \
    d >>= 52;                                                               \
    r[0] = static_cast<u64>(c) & kM52;                                      \
    c >>= 52;                                                               \
    c += C1;                                                                \
    d += C6;                                                                \
    c += static_cast<u128>(static_cast<u64>(d) & kM52) * kR260;             \
    d >>= 52;                                                               \
    r[1] = static_cast<u64>(c) & kM52;                                      \
    c >>= 52;                                                               \
    c += C2;                                                                \
    d += C7;                                                                \
    c += static_cast<u128>(static_cast<u64>(d)) * kR260;                    \
    const u64 hi7 = static_cast<u64>(d >> 64); /* below 2^50 */             \
    r[2] = static_cast<u64>(c) & kM52;                                      \
    c >>= 52;                                                               \
    c += static_cast<u128>(hi7) * kR260Hi + t3;                             \
    r[3] = static_cast<u64>(c) & kM52;                                      \
    c >>= 52;                                                               \
    r[4] = static_cast<u64>(c) + t4;

BREVANT_FE_INLINE FieldElement mul(const FieldElement& x, const FieldElement& y) noexcept {
    const u64* a = L(x);
    const u64* b = L(y);
    auto p = [](u64 u, u64 v) { return static_cast<u128>(u) * v; };
    FieldElement out;
    u64* r = L(out);
    BREVANT_FE_MUL_BODY(
        p(a[0], b[0]), p(a[0], b[1]) + p(a[1], b[0]), p(a[0], b[2]) + p(a[1], b[1]) + p(a[2], b[0]),
        p(a[0], b[3]) + p(a[1], b[2]) + p(a[2], b[1]) + p(a[3], b[0]),
        p(a[0], b[4]) + p(a[1], b[3]) + p(a[2], b[2]) + p(a[3], b[1]) + p(a[4], b[0]),
        p(a[1], b[4]) + p(a[2], b[3]) + p(a[3], b[2]) + p(a[4], b[1]),
        p(a[2], b[4]) + p(a[3], b[3]) + p(a[4], b[2]), p(a[3], b[4]) + p(a[4], b[3]), p(a[4], b[4]))
    return out;
}

BREVANT_FE_INLINE FieldElement sqr(const FieldElement& x) noexcept {
    const u64* a = L(x);
    const u64 d0 = a[0] * 2, d1 = a[1] * 2, d2 = a[2] * 2, d3 = a[3] * 2;
    auto p = [](u64 u, u64 v) { return static_cast<u128>(u) * v; };
    FieldElement out;
    u64* r = L(out);
    BREVANT_FE_MUL_BODY(p(a[0], a[0]), p(d0, a[1]), p(d0, a[2]) + p(a[1], a[1]),
                        p(d0, a[3]) + p(d1, a[2]), p(d0, a[4]) + p(d1, a[3]) + p(a[2], a[2]),
                        p(d1, a[4]) + p(d2, a[3]), p(d2, a[4]) + p(a[3], a[3]), p(d3, a[4]),
                        p(a[4], a[4]))
    return out;
}
#undef BREVANT_FE_MUL_BODY

inline FieldElement sqr_n(FieldElement a, int n) noexcept {
    for (int i = 0; i < n; ++i) a = sqr(a);
    return a;
}

// 1 when the element is zero modulo p. One weak pass brings the value below
// 2^256 + 2^53 < 2p with limbs 1..3 below 2^52, limb 4 below 2^48 and limb 0
// below 2^52 + 2^48, so it is zero modulo p exactly when it is 0 or p, and
// then its limbs are those of 0 or of p (limb 0 cannot be p's plus 2^52).
BREVANT_FE_INLINE u64 is_zero(const FieldElement& a) noexcept {
    FieldElement t = a;
    u64* n = L(t);
    weak_normalize(n);
    const u64 zero = n[0] | n[1] | n[2] | n[3] | n[4];
    const u64 is_p =
        (n[0] ^ 0xFFFFEFFFFFC2FULL) | (n[1] ^ kM52) | (n[2] ^ kM52) | (n[3] ^ kM52) | (n[4] ^ kM48);
    return ct::is_zero_u64(zero) | ct::is_zero_u64(is_p);
}

// 1 when a == b modulo p.
inline u64 equal(const FieldElement& a, const FieldElement& b) noexcept {
    return is_zero(sub(a, b));
}

// r = a when mask is all ones; r unchanged when mask is zero.
BREVANT_FE_INLINE void cmov(FieldElement& r, const FieldElement& a, u64 mask) noexcept {
    u64* d = L(r);
    const u64* s = L(a);
    for (int i = 0; i < 5; ++i) d[i] ^= (d[i] ^ s[i]) & mask;
}

// a^(2^223 - 1), the common head of the inversion and square-root chains.
// Also returns a^3 through x2 and a^(2^22 - 1) through x22.
inline FieldElement pow_2_223_minus_1(const FieldElement& a, FieldElement& x2,
                                      FieldElement& x22) noexcept {
    x2 = mul(sqr(a), a);
    FieldElement x3 = mul(sqr(x2), a);
    FieldElement x6 = mul(sqr_n(x3, 3), x3);
    FieldElement x9 = mul(sqr_n(x6, 3), x3);
    FieldElement x11 = mul(sqr_n(x9, 2), x2);
    x22 = mul(sqr_n(x11, 11), x11);
    FieldElement x44 = mul(sqr_n(x22, 22), x22);
    FieldElement x88 = mul(sqr_n(x44, 44), x44);
    FieldElement x176 = mul(sqr_n(x88, 88), x88);
    FieldElement x220 = mul(sqr_n(x176, 44), x44);
    return mul(sqr_n(x220, 3), x3);
}

// The inverse by constant-time division steps (0 maps to 0): its time does
// not depend on a. Defined in field.cpp.
FieldElement inverse(const FieldElement& a) noexcept;

// a^((p + 1) / 4), a square root of a when a is a square (p = 3 mod 4).
inline FieldElement sqrt_candidate(const FieldElement& a) noexcept {
    FieldElement x2, x22;
    FieldElement t = pow_2_223_minus_1(a, x2, x22);
    t = mul(sqr_n(t, 23), x22);
    t = mul(sqr_n(t, 6), x2);
    return sqr_n(t, 2);
}

// For public values: division steps, several times faster than Fermat.
// 0 maps to 0. Defined in field.cpp.
FieldElement inverse_var(const FieldElement& a) noexcept;

// Euler's criterion through the square-root candidate: a is a square (or
// zero) exactly when the candidate squares back to it.
inline bool is_square_var(const FieldElement& a) noexcept {
    return equal(sqr(sqrt_candidate(a)), a) != 0;
}

}  // namespace fe
}  // namespace crypto::secp256k1
