// Eight field elements at once, one per 64-bit lane of an AVX-512 register,
// in the same five 52-bit limbs as FieldElement. The multiplications use the
// 52-bit multiply-add instructions (IFMA), which read only the low 52 bits
// of each operand: every operand of mul and sqr must therefore be "tight",
// limbs 0..3 below 2^52 and limb 4 below 2^49, which every result here is.
//
// For public values in batches (the affine additions of the public sums),
// on processors that have the instructions; every function carries its own
// target attribute, so this header may be included by any source and its
// code runs only behind a check of the processor (see has_x8()). Elsewhere
// than on x86-64 there is none of it, and has_x8() is false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "secp256k1/field_impl.hpp"

namespace crypto::secp256k1::fe8 {

// Cleared by the tests and the benchmarks to run the serial forms on a
// processor that has the instructions, so that both forms are checked (and
// timed) on one machine.
inline std::atomic<bool> x8_allowed{true};

}  // namespace crypto::secp256k1::fe8

#if !defined(__x86_64__)

#define BREVANT_HAVE_X8 0

namespace crypto::secp256k1::fe8 {
constexpr bool has_x8() noexcept {
    return false;
}
constexpr bool use_x8() noexcept {
    return false;
}
}  // namespace crypto::secp256k1::fe8

#else

#define BREVANT_HAVE_X8 1

#include <immintrin.h>

#define BREVANT_X8_TARGET __attribute__((target("avx512f,avx512ifma,avx512vl,avx512dq")))
#define BREVANT_X8 BREVANT_X8_TARGET inline __attribute__((always_inline))

namespace crypto::secp256k1::fe8 {

using fe::u64;
using V = __m512i;

// Eight elements, limb by limb.
struct F {
    static constexpr std::size_t kWords = 40;
    V n[5];
};

// The gathers and scatters address limbs directly: an element is its five
// limbs and nothing else.
static_assert(sizeof(FieldElement) == 5 * sizeof(u64) && std::is_standard_layout_v<FieldElement>);

// Whether this processor runs the code here (the features and the system's
// saving of the registers, which the compiler's check includes; the
// detection is run first in case this is asked before it has run).
inline bool has_x8() noexcept {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }();
    return ok;
}

inline bool use_x8() noexcept {
    return has_x8() && x8_allowed.load(std::memory_order_relaxed);
}

BREVANT_X8 V splat(u64 x) noexcept {
    return _mm512_set1_epi64(static_cast<long long>(x));
}
BREVANT_X8 V add64(V a, V b) noexcept {
    return _mm512_add_epi64(a, b);
}
BREVANT_X8 V sub64(V a, V b) noexcept {
    return _mm512_sub_epi64(a, b);
}
// The unmasked shift and gather start from an undefined register, which
// GCC 12 reports as read uninitialised; these forms start from zero.
BREVANT_X8 V shr(V a, unsigned bits) noexcept {
    return _mm512_maskz_srli_epi64(0xFF, a, bits);
}

BREVANT_X8 V lo(V acc, V a, V b) noexcept {
    return _mm512_madd52lo_epu64(acc, a, b);
}
BREVANT_X8 V hi(V acc, V a, V b) noexcept {
    return _mm512_madd52hi_epu64(acc, a, b);
}

// Limbs below 2^63 to the tight form of the same value: the bits of limb 4
// above 2^256 are folded onto limb 0 first (times 2^256 mod p), then one
// carry pass leaves limbs 0..3 below 2^52 and limb 4 below 2^48 plus the
// carry out of limb 3 (below 2^12), so below 2^49.
BREVANT_X8 void tighten(F& a) noexcept {
    const V m52 = splat(fe::kM52);
    const V c = shr(a.n[4], 48);  // below 2^15: c * 2^256 mod p < 2^48
    a.n[4] = _mm512_and_si512(a.n[4], splat(fe::kM48));
    a.n[0] = lo(a.n[0], c, splat(fe::kR256));
    for (int i = 0; i < 4; ++i) {
        a.n[i + 1] = add64(a.n[i + 1], shr(a.n[i], 52));
        a.n[i] = _mm512_and_si512(a.n[i], m52);
    }
}

// Columns t[0..9] of a product of tight operands (each column below 2^56,
// the value below 2^514) to a tight result. Limbs 5..9 are carried first so
// that each is below 2^52 for the multiply-add (the high part of the value
// is below 2^254, so limb 9 ends below 2^46); each is then folded onto limbs
// k - 5 and k - 4 times 2^260 mod p (below 2^37). The high part of limb 9's
// fold lands at weight 2^260 again (below 2^31) and is folded once more.
// Limbs 0..4 end below 2^57 and the final tighten takes them.
BREVANT_X8 F reduce(V t[10]) noexcept {
    const V m52 = splat(fe::kM52);
    const V r = splat(fe::kR260);
    for (int k = 5; k < 9; ++k) {
        t[k + 1] = add64(t[k + 1], shr(t[k], 52));
        t[k] = _mm512_and_si512(t[k], m52);
    }
    V top = _mm512_setzero_si512();
    for (int k = 5; k < 10; ++k) {
        t[k - 5] = lo(t[k - 5], t[k], r);
        if (k < 9)
            t[k - 4] = hi(t[k - 4], t[k], r);
        else
            top = hi(top, t[k], r);
    }
    t[0] = lo(t[0], top, r);
    t[1] = hi(t[1], top, r);
    F out{{t[0], t[1], t[2], t[3], t[4]}};
    tighten(out);
    return out;
}

// a * b for tight a and b; the result is tight.
BREVANT_X8 F mul(const F& a, const F& b) noexcept {
    V t[10];
    for (V& v : t) v = _mm512_setzero_si512();
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            t[i + j] = lo(t[i + j], a.n[i], b.n[j]);
            t[i + j + 1] = hi(t[i + j + 1], a.n[i], b.n[j]);
        }
    return reduce(t);
}

// a^2 for a tight a: the ten cross products once, doubled, then the squares.
BREVANT_X8 F sqr(const F& a) noexcept {
    V t[10];
    for (V& v : t) v = _mm512_setzero_si512();
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            t[i + j] = lo(t[i + j], a.n[i], a.n[j]);
            t[i + j + 1] = hi(t[i + j + 1], a.n[i], a.n[j]);
        }
    for (V& v : t) v = add64(v, v);
    for (int i = 0; i < 5; ++i) {
        t[2 * i] = lo(t[2 * i], a.n[i], a.n[i]);
        t[2 * i + 1] = hi(t[2 * i + 1], a.n[i], a.n[i]);
    }
    return reduce(t);
}

// 4p limb by limb: above every limb of a tight value, so a + 4p - b never
// underflows for tight b.
BREVANT_X8 F four_p_minus(const F& b) noexcept {
    F r;
    r.n[0] = sub64(splat(fe::k4P0), b.n[0]);
    for (int i = 1; i < 4; ++i) r.n[i] = sub64(splat(fe::k4P1), b.n[i]);
    r.n[4] = sub64(splat(fe::k4P4), b.n[4]);
    return r;
}

// a - b for tight a and b; the result is tight.
BREVANT_X8 F sub(const F& a, const F& b) noexcept {
    F r = four_p_minus(b);
    for (int i = 0; i < 5; ++i) r.n[i] = add64(r.n[i], a.n[i]);
    tighten(r);
    return r;
}

// a - b - c for tight a, b and c; the result is tight.
BREVANT_X8 F sub2(const F& a, const F& b, const F& c) noexcept {
    F r = four_p_minus(b);
    const F s = four_p_minus(c);
    for (int i = 0; i < 5; ++i) r.n[i] = add64(add64(r.n[i], s.n[i]), a.n[i]);
    tighten(r);
    return r;
}

// a + b for tight a and b; the result is tight.
BREVANT_X8 F add(const F& a, const F& b) noexcept {
    F r;
    for (int i = 0; i < 5; ++i) r.n[i] = add64(a.n[i], b.n[i]);
    tighten(r);
    return r;
}

// -b in the lanes of mask, b elsewhere (b tight; the result is tight).
BREVANT_X8 F negate_where(const F& b, __mmask8 mask) noexcept {
    F r = four_p_minus(b);
    tighten(r);
    for (int i = 0; i < 5; ++i) r.n[i] = _mm512_mask_blend_epi64(mask, b.n[i], r.n[i]);
    return r;
}

BREVANT_X8 F one() noexcept {
    const V z = _mm512_setzero_si512();
    return F{{splat(1), z, z, z, z}};
}

// Lane k of a, as a FieldElement (tight, so weakly normalised).
BREVANT_X8 FieldElement lane(const F& a, unsigned k) noexcept {
    alignas(64) u64 limbs[5][8];
    for (int i = 0; i < 5; ++i) _mm512_store_si512(limbs[i], a.n[i]);
    return fe::make(limbs[0][k], limbs[1][k], limbs[2][k], limbs[3][k], limbs[4][k]);
}

// To and from memory as kWords words, limb by limb (no alignment asked).
BREVANT_X8 void store(u64* out, const F& a) noexcept {
    for (int i = 0; i < 5; ++i) _mm512_storeu_si512(out + 8 * i, a.n[i]);
}
BREVANT_X8 F load(const u64* in) noexcept {
    F r;
    for (int i = 0; i < 5; ++i) r.n[i] = _mm512_loadu_si512(in + 8 * i);
    return r;
}

// Eight elements, one to a lane (limbs below 2^63), brought to the tight
// form.
BREVANT_X8 F from_lanes(const FieldElement x[8]) noexcept {
    alignas(64) u64 limbs[5][8];
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 5; ++i) limbs[i][k] = fe::L(x[k])[i];
    F r;
    for (int i = 0; i < 5; ++i) r.n[i] = _mm512_load_si512(limbs[i]);
    tighten(r);
    return r;
}

// One element (limbs below 2^63) in every lane, tight.
BREVANT_X8 F broadcast(const FieldElement& x) noexcept {
    F r;
    for (int i = 0; i < 5; ++i) r.n[i] = splat(fe::L(x)[i]);
    tighten(r);
    return r;
}

// The elements at base + offsets[k], brought to the tight form (base may be
// null and the offsets whole addresses). Any limbs below 2^63 are taken,
// which covers every form the library stores.
BREVANT_X8 F gather(const void* base, V offsets) noexcept {
    F r;
    for (int i = 0; i < 5; ++i)
        r.n[i] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF,
                                             add64(offsets, splat(8 * i)), base, 1);
    tighten(r);
    return r;
}

// Writes lane k of a to the limbs at base + offsets[k], for the lanes of
// mask.
BREVANT_X8 void scatter(void* base, V offsets, const F& a, __mmask8 mask) noexcept {
    for (int i = 0; i < 5; ++i)
        _mm512_mask_i64scatter_epi64(base, mask, add64(offsets, splat(8 * i)), a.n[i], 1);
}

// The inverse of each lane of products, for public values, with one field
// inversion for the eight; false (and inv unset) when some lane is zero.
BREVANT_X8 bool inverse_lanes_var(const F& products, F& inv) noexcept {
    FieldElement lanes[8];
    for (unsigned k = 0; k < 8; ++k) {
        lanes[k] = lane(products, k);
        if (fe::is_zero(lanes[k])) return false;
    }
    FieldElement::batch_inverse(lanes);
    inv = from_lanes(lanes);
    return true;
}

}  // namespace crypto::secp256k1::fe8

#endif  // __x86_64__
