#include "secp256k1/modinv.hpp"

namespace crypto::secp256k1::modinv {

namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
using i128 = __int128;

constexpr i64 kM62 = (i64{1} << 62) - 1;

// The division step on (delta, f, g), f odd:
//   delta > 0 and g odd: (1 - delta, g, (g - f) / 2)
//   g odd:               (1 + delta, f, (g + f) / 2)
//   g even:              (1 + delta, f, g / 2)
// It keeps f odd and max(|f|, |g|) from growing; g reaches 0 with f = +-gcd.
//
// 62 steps depend only on the low 64 bits of f and g, so a batch runs on
// machine words and records its effect as a matrix: after k steps
// 2^k f_k = u f + v g and 2^k g_k = q f + r g, with |u| + |v| and |q| + |r|
// at most 2^k.
struct Matrix {
    i64 u, v, q, r;
};

i64 divsteps_62_var(i64 delta, u64 f, u64 g, Matrix& t) noexcept {
    i64 u = 1, v = 0, q = 0, r = 1;
    int left = 62;
    for (;;) {
        // A run of even g: z halvings at once.
        int z = __builtin_ctzll(g | (u64{1} << left));
        g >>= z;
        u = static_cast<i64>(static_cast<u64>(u) << z);
        v = static_cast<i64>(static_cast<u64>(v) << z);
        delta += z;
        left -= z;
        if (left == 0) break;
        if (delta > 0) {
            delta = 1 - delta;
            u64 old_f = f;
            f = g;
            g = (g - old_f) >> 1;
            i64 old_u = u, old_v = v;
            u = 2 * q;
            v = 2 * r;
            q -= old_u;
            r -= old_v;
        } else {
            delta = 1 + delta;
            g = (g + f) >> 1;
            q += u;
            r += v;
            u *= 2;
            v *= 2;
        }
        --left;
    }
    t = {u, v, q, r};
    return delta;
}

// (f, g) = (u f + v g, q f + r g) / 2^62, exact.
void update_fg(Signed62& f, Signed62& g, const Matrix& t) noexcept {
    i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
    i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
        cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
        f.v[i - 1] = static_cast<i64>(cf) & kM62;
        g.v[i - 1] = static_cast<i64>(cg) & kM62;
        cf >>= 62;
        cg >>= 62;
    }
    f.v[4] = static_cast<i64>(cf);
    g.v[4] = static_cast<i64>(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod m: a multiple of m is added to
// each sum first so that the division is exact.
void update_de(Signed62& d, Signed62& e, const Matrix& t, const Modulus& mod) noexcept {
    i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
    i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
    i64 md = static_cast<i64>((0 - static_cast<u64>(cd)) * mod.m_inv62 & static_cast<u64>(kM62));
    i64 me = static_cast<i64>((0 - static_cast<u64>(ce)) * mod.m_inv62 & static_cast<u64>(kM62));
    cd += static_cast<i128>(mod.m.v[0]) * md;
    ce += static_cast<i128>(mod.m.v[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        cd += static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] +
              static_cast<i128>(mod.m.v[i]) * md;
        ce += static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] +
              static_cast<i128>(mod.m.v[i]) * me;
        d.v[i - 1] = static_cast<i64>(cd) & kM62;
        e.v[i - 1] = static_cast<i64>(ce) & kM62;
        cd >>= 62;
        ce >>= 62;
    }
    d.v[4] = static_cast<i64>(cd);
    e.v[4] = static_cast<i64>(ce);
}

bool is_negative(const Signed62& a) noexcept {
    return a.v[4] < 0;
}

bool is_zero(const Signed62& a) noexcept {
    return (a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4]) == 0;
}

// a += s * m for s = +1 or -1.
void add_multiple(Signed62& a, const Signed62& m, i64 s) noexcept {
    i64 carry = 0;
    for (int i = 0; i < 4; ++i) {
        i64 t = a.v[i] + s * m.v[i] + carry;
        a.v[i] = t & kM62;
        carry = t >> 62;
    }
    a.v[4] += s * m.v[4] + carry;
}

// From (-2m, 2m) into [0, m).
void reduce(Signed62& a, const Signed62& m) noexcept {
    while (is_negative(a)) add_multiple(a, m, 1);
    for (;;) {
        Signed62 t = a;
        add_multiple(t, m, -1);
        if (is_negative(t)) break;
        a = t;
    }
}

// ---- Constant time ----------------------------------------------------------
//
// The same iteration for secret values: every step runs without a branch on
// f, g or delta (the swap, the addition and the halving are masked), the
// batches have a fixed count, and d and e are brought back into [0, m)
// by masked additions and subtractions.

// All ones when v < 0.
inline u64 sign_mask(i64 v) noexcept {
    return static_cast<u64>(v >> 63);
}

i64 divsteps_62_ct(i64 delta, u64 f, u64 g, Matrix& t) noexcept {
    u64 u = 1, v = 0, q = 0, r = 1;
    for (int i = 0; i < 62; ++i) {
        // With g odd, g + f when delta <= 0 and g - f when delta > 0, which is
        // g + (f negated when delta > 0); (q, r) follow with (u, v). When
        // delta > 0 and g is odd, f then takes the old g back as
        // f + (g - f), (u, v) take the old (q, r), and delta becomes
        // 1 - delta; otherwise f stays and delta becomes 1 + delta.
        const u64 odd = 0 - (g & 1);
        const u64 pos = sign_mask(-delta);
        g += ((f ^ pos) - pos) & odd;
        q += ((u ^ pos) - pos) & odd;
        r += ((v ^ pos) - pos) & odd;
        const u64 swap = pos & odd;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        delta = static_cast<i64>((static_cast<u64>(delta) ^ swap) - swap) + 1;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t = {static_cast<i64>(u), static_cast<i64>(v), static_cast<i64>(q), static_cast<i64>(r)};
    return delta;
}

// a += m when a < 0, then a -= m when a >= m: from (-m, 2m) into [0, m)
// with one of each, from (-2m, 2m) with two.
void reduce_ct(Signed62& a, const Signed62& m) noexcept {
    for (int k = 0; k < 2; ++k) add_multiple(a, m, static_cast<i64>(sign_mask(a.v[4]) & 1));
    for (int k = 0; k < 2; ++k) {
        Signed62 t = a;
        add_multiple(t, m, -1);
        const u64 keep = sign_mask(t.v[4]);  // t < 0: a was below m
        for (int i = 0; i < 5; ++i)
            a.v[i] = static_cast<i64>((static_cast<u64>(t.v[i]) & ~keep) |
                                      (static_cast<u64>(a.v[i]) & keep));
    }
}

}  // namespace

Signed62 from_words(const std::uint64_t w[4]) noexcept {
    return {{static_cast<i64>(w[0] & static_cast<u64>(kM62)),
             static_cast<i64>((w[0] >> 62 | w[1] << 2) & static_cast<u64>(kM62)),
             static_cast<i64>((w[1] >> 60 | w[2] << 4) & static_cast<u64>(kM62)),
             static_cast<i64>((w[2] >> 58 | w[3] << 6) & static_cast<u64>(kM62)),
             static_cast<i64>(w[3] >> 56)}};
}

void to_words(const Signed62& a, std::uint64_t w[4]) noexcept {
    const u64* v = reinterpret_cast<const u64*>(a.v);
    w[0] = v[0] | v[1] << 62;
    w[1] = v[1] >> 2 | v[2] << 60;
    w[2] = v[2] >> 4 | v[3] << 58;
    w[3] = v[3] >> 6 | v[4] << 56;
}

Signed62 inverse_var(const Signed62& x, const Modulus& mod) noexcept {
    // Invariants: f = d x and g = e x (mod m).
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}}, f = mod.m, g = x;
    i64 delta = 1;
    while (!is_zero(g)) {
        Matrix t;
        u64 f_low = static_cast<u64>(f.v[0]) | static_cast<u64>(f.v[1]) << 62;
        u64 g_low = static_cast<u64>(g.v[0]) | static_cast<u64>(g.v[1]) << 62;
        delta = divsteps_62_var(delta, f_low, g_low, t);
        update_de(d, e, t, mod);
        reduce(d, mod.m);
        reduce(e, mod.m);
        update_fg(f, g, t);
    }
    // f = +-1 (m is prime and x is not 0), so x^-1 = +-d.
    if (is_negative(f)) {
        Signed62 neg{{0, 0, 0, 0, 0}};
        add_multiple(neg, d, -1);
        d = neg;
        reduce(d, mod.m);
    }
    return d;
}

Signed62 inverse_ct(const Signed62& x, const Modulus& mod) noexcept {
    // Twelve batches of 62 steps: 744 steps, at least the 741 that bring g to
    // 0 for any 256-bit inputs (Bernstein and Yang's bound).
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}}, f = mod.m, g = x;
    i64 delta = 1;
    for (int batch = 0; batch < 12; ++batch) {
        Matrix t;
        u64 f_low = static_cast<u64>(f.v[0]) | static_cast<u64>(f.v[1]) << 62;
        u64 g_low = static_cast<u64>(g.v[0]) | static_cast<u64>(g.v[1]) << 62;
        delta = divsteps_62_ct(delta, f_low, g_low, t);
        update_de(d, e, t, mod);
        reduce_ct(d, mod.m);
        reduce_ct(e, mod.m);
        update_fg(f, g, t);
    }
    // f = +-1 (or m itself when x = 0, with d = 0), so x^-1 = +-d.
    const u64 negative = sign_mask(f.v[4]);
    Signed62 neg{{0, 0, 0, 0, 0}};
    add_multiple(neg, d, -1);
    for (int i = 0; i < 5; ++i)
        d.v[i] = static_cast<i64>((static_cast<u64>(neg.v[i]) & negative) |
                                  (static_cast<u64>(d.v[i]) & ~negative));
    reduce_ct(d, mod.m);
    return d;
}

}  // namespace crypto::secp256k1::modinv
