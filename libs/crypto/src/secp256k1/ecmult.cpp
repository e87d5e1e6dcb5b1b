// Scalar multiplication: constant-time fixed-base, variable-base and linear
// combinations for secret scalars; wNAF (Strauss) and bucket (Pippenger)
// methods for public ones.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "secp256k1/field_x8.hpp"
#include "secp256k1/group_impl.hpp"

namespace crypto::secp256k1 {

using fe::u64;
using grp::Storage;

struct LincombTableAccess {
    static const std::uint64_t* words(const LincombTable& t) noexcept { return t.words_.data(); }
};

namespace {

// ---- Constant-time fixed base ---------------------------------------------
//
// k = sum of 4-bit digits d_i * 16^i, and the table holds d * 16^i * G for
// every window i and digit d = 1..15, so k * G is 64 table lookups and mixed
// additions with no doubling at all.
//
// Why the additions never meet P = Q or P = -Q: after window i the running
// sum is m * G with m = k mod 16^i < 16^i, and the next term is d * 16^i * G
// with 1 <= d <= 15 and d * 16^i < n. m = d * 16^i is impossible (m is the
// smaller), and m + d * 16^i = k mod 16^(i+1) <= k < n is never 0 mod n.
// Only the identity cases remain (a running sum still at zero, a digit 0),
// which the masked selections handle.
constexpr int kBaseWindows = 64;
constexpr int kBaseEntries = 15;

struct BaseTable {
    Storage t[kBaseWindows][kBaseEntries];
};

const BaseTable& base_table() {
    static const std::unique_ptr<BaseTable> table = [] {
        auto tab = std::make_unique<BaseTable>();
        std::vector<Point> pts;
        pts.reserve(kBaseWindows * kBaseEntries);
        Point b = Point::generator();
        for (int i = 0; i < kBaseWindows; ++i) {
            Point acc = b;
            for (int d = 1; d <= kBaseEntries; ++d) {
                pts.push_back(acc);
                acc = grp::add_var(acc, b);
            }
            b = acc;  // 16 * b
        }
        std::vector<AffinePoint> aff(pts.size());
        Point::batch_to_affine(pts, aff);
        for (int i = 0; i < kBaseWindows; ++i)
            for (int d = 0; d < kBaseEntries; ++d)
                tab->t[i][d] = grp::to_storage(aff[i * kBaseEntries + d]);
        return tab;
    }();
    return *table;
}

// Reads entry `index` (1-based; 0 gives all zeros) by scanning every entry.
template <std::size_t N>
void lookup_storage(const Storage (&row)[N], u64 index, u64 out_x[4], u64 out_y[4]) noexcept {
    for (int k = 0; k < 4; ++k) out_x[k] = out_y[k] = 0;
    for (std::size_t j = 0; j < N; ++j) {
        u64 m = ct::mask_from_bit(ct::eq_u64(index, j + 1));
        for (int k = 0; k < 4; ++k) {
            out_x[k] |= row[j].x[k] & m;
            out_y[k] |= row[j].y[k] & m;
        }
    }
}

// ---- The endomorphism -------------------------------------------------------
//
// lambda * (x, y) = (beta * x, y) for the cube roots of unity lambda (mod n)
// and beta (mod p). A scalar k splits into k1 + k2 * lambda with k1 and k2
// below 2^128 in absolute value (the rounded projection onto the short
// basis (a1, b1), (a2, b2) of the lattice of pairs with a + b lambda = 0),
// which halves the doublings of every variable-base multiplication.

const FieldElement& beta() {
    static const FieldElement b = *FieldElement::from_bytes(
        *array_from_hex<32>("7ae96a2b657c07106e64479eac3434e99cf0497512f58995c1396c28719501ee"));
    return b;
}

struct GlvConstants {
    Scalar lambda = *Scalar::from_bytes(
        *array_from_hex<32>("5363ad4cc05c30e0a5261c028812645a122e22ea20816678df02967c1b23bd72"));
    Scalar minus_b1 = *Scalar::from_bytes(
        *array_from_hex<32>("00000000000000000000000000000000e4437ed6010e88286f547fa90abfe4c3"));
    Scalar minus_b2 = *Scalar::from_bytes(
        *array_from_hex<32>("fffffffffffffffffffffffffffffffe8a280ac50774346dd765cda83db1562c"));
};

const GlvConstants& glv() {
    static const GlvConstants c;
    return c;
}

// round(2^384 * b2 / n) and round(2^384 * -b1 / n), little-endian words.
constexpr u64 kG1[4] = {0xE893209A45DBB031ULL, 0x3DAA8A1471E8CA7FULL, 0xE86C90E49284EB15ULL,
                        0x3086D221A7D46BCDULL};
constexpr u64 kG2[4] = {0x1571B4AE8AC47F71ULL, 0x221208AC9DF506C6ULL, 0x6F547FA90ABFE4C4ULL,
                        0xE4437ED6010E8828ULL};

// round(a * g / 2^384) as two words, for a of four words. No branch or
// index depends on a, and the partial products are wiped, so the secret
// split below uses it as well as the public one. Through wipe(): a plain
// loop of stores to a dying array may be dropped.
void mul_shift_384_words(const u64 a[4], const u64 g[4], u64 out[2]) noexcept {
    u64 l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        fe::u128 c = 0;
        for (int j = 0; j < 4; ++j) {
            c += static_cast<fe::u128>(a[i]) * g[j] + l[i + j];
            l[i + j] = static_cast<u64>(c);
            c >>= 64;
        }
        l[i + 4] = static_cast<u64>(c);
    }
    fe::u128 c = static_cast<fe::u128>(l[6]) + (l[5] >> 63);
    out[0] = static_cast<u64>(c);
    out[1] = l[7] + static_cast<u64>(c >> 64);
    wipe(l, sizeof l);
}

// round(k * g / 2^384), constant-time.
Scalar mul_shift_384(const Scalar& k, const u64 g[4]) noexcept {
    u64 w[2];
    mul_shift_384_words(k.words(), g, w);
    ByteArray<32> b{};
    for (int j = 0; j < 8; ++j) {
        b[31 - j] = static_cast<std::uint8_t>(w[0] >> (8 * j));
        b[23 - j] = static_cast<std::uint8_t>(w[1] >> (8 * j));
    }
    Scalar r = Scalar::from_bytes_reduce(b);
    wipe(w, sizeof w);
    wipe(b);
    return r;
}

// k = (-1)^neg1 * k1 + (-1)^neg2 * k2 * lambda with 0 <= k1, k2 < 2^128.
struct Split {
    Scalar k1, k2;
    u64 neg1 = 0, neg2 = 0;
};

Split split(const Scalar& k) noexcept {
    const GlvConstants& c = glv();
    Scalar c1 = mul_shift_384(k, kG1);
    Scalar c2 = mul_shift_384(k, kG2);
    Split s;
    s.k2 = c1 * c.minus_b1 + c2 * c.minus_b2;
    s.k1 = k - s.k2 * c.lambda;
    s.neg1 = s.k1.is_high() ? 1 : 0;
    s.neg2 = s.k2.is_high() ? 1 : 0;
    s.k1.conditional_negate(s.neg1);
    s.k2.conditional_negate(s.neg2);
    return s;
}

// The same split for a public scalar, in plain integer arithmetic: with
// c1 and c2 as above, k2 = c1 |b1| - c2 b2 and k1 = k - c1 a1 - c2 a2 hold
// exactly as integers (a1 = b2, a2 = a1 - b1 are the short basis), both
// below 2^128 in absolute value, so no reduction modulo n is needed.
constexpr u64 kA1[2] = {0xE86C90E49284EB15ULL, 0x3086D221A7D46BCDULL};
constexpr u64 kMinusB1[2] = {0x6F547FA90ABFE4C3ULL, 0xE4437ED6010E8828ULL};
constexpr u64 kA2[3] = {0x57C1108D9D44CFD8ULL, 0x14CA50F7A8E2F3F6ULL, 0x1ULL};

// acc (5 words, two's complement) += sign * x * y for x of two words and y
// of ny words.
void mul_acc(u64 acc[5], const u64 x[2], const u64* y, int ny, bool subtract) noexcept {
    u64 prod[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        fe::u128 c = 0;
        for (int j = 0; j < ny; ++j) {
            c += static_cast<fe::u128>(x[i]) * y[j] + prod[i + j];
            prod[i + j] = static_cast<u64>(c);
            c >>= 64;
        }
        if (i + ny < 5) prod[i + ny] = static_cast<u64>(c);
    }
    fe::u128 c = subtract ? 1 : 0;
    for (int k = 0; k < 5; ++k) {
        c += static_cast<fe::u128>(acc[k]) + (subtract ? ~prod[k] : prod[k]);
        acc[k] = static_cast<u64>(c);
        c >>= 64;
    }
}

// Sign and magnitude of a small two's complement value.
Scalar magnitude(const u64 v[5], u64& negative) noexcept {
    negative = v[4] >> 63;
    u64 m[5];
    fe::u128 c = negative;
    for (int k = 0; k < 5; ++k) {
        c += static_cast<fe::u128>(negative ? ~v[k] : v[k]);
        m[k] = static_cast<u64>(c);
        c >>= 64;
    }
    ByteArray<32> b{};
    for (int j = 0; j < 8; ++j) {
        b[31 - j] = static_cast<std::uint8_t>(m[0] >> (8 * j));
        b[23 - j] = static_cast<std::uint8_t>(m[1] >> (8 * j));
    }
    return Scalar::from_bytes_reduce(b);
}

Split split_var(const Scalar& k) noexcept {
    const u64* kw = k.words();
    u64 c1[2], c2[2];
    mul_shift_384_words(kw, kG1, c1);
    mul_shift_384_words(kw, kG2, c2);
    u64 k2[5] = {0, 0, 0, 0, 0};
    mul_acc(k2, c1, kMinusB1, 2, false);
    mul_acc(k2, c2, kA1, 2, true);  // b2 = a1
    u64 k1[5] = {kw[0], kw[1], kw[2], kw[3], 0};
    mul_acc(k1, c1, kA1, 2, true);
    mul_acc(k1, c2, kA2, 3, true);
    Split s;
    s.k1 = magnitude(k1, s.neg1);
    s.k2 = magnitude(k2, s.neg2);
    return s;
}

// ---- Tables of odd multiples with one shared Z -----------------------------
//
// The doubling and addition formulas never use the curve constant 7, so they
// work unchanged on every curve y^2 = x^3 + 7 u^6, which is isomorphic to
// secp256k1 by (x, y) -> (u^2 x, u^3 y). Odd multiples built by repeated
// Jacobian addition of 2P all get their Z by multiplying the previous one by
// a known factor; scaling the earlier ones up to the last Z leaves all of
// them with one shared Z, that is, affine on such an isomorphic curve. The
// multiplication then runs there with cheaper mixed additions, and the
// result is mapped back by multiplying its Z by u.

constexpr std::size_t kMaxOddMultiples = 16;

// Odd multiples P, 3P, ..., (2 count - 1)P of a point that is not the
// identity, as affine coordinates on the curve scaled by the returned u.
// P is public in every use (only scalars are secret), and no step can meet
// an exceptional case: (2i - 1)P = +-2P would need a point of order below
// 2 count. The doubling hands back P with the Z of 2P, and each co-Z sum
// (2i - 1)P + 2P keeps 2P on the Z of the result, so no sum needs a Z.
FieldElement odd_multiples_coz(const Point& p, AffinePoint* out, std::size_t count) noexcept {
    FieldElement dx, dy;
    const Point d = grp::dbl_coz(p, out[0].x, out[0].y);
    dx = d.jx();
    dy = d.jy();
    std::array<FieldElement, kMaxOddMultiples> ratio;
    for (std::size_t i = 1; i < count; ++i)  // Z_i = Z_(i-1) * ratio[i]
        grp::add_coz(dx, dy, out[i - 1].x, out[i - 1].y, out[i].x, out[i].y, ratio[i]);
    // Scale entry i by r = Z_last / Z_i, the product of the later ratios.
    FieldElement r = FieldElement::one();
    for (std::size_t i = count - 1; i-- > 0;) {
        r = fe::mul(r, ratio[i + 1]);
        FieldElement r2 = fe::sqr(r);
        out[i].x = fe::mul(out[i].x, r2);
        out[i].y = fe::mul(out[i].y, fe::mul(r2, r));
    }
    for (std::size_t i = 0; i < count; ++i) out[i].infinity = false;
    return fe::mul(d.jz(), r);  // Z_last = Z_0 * r
}

// Maps tables made by odd_multiples_coz (each with its own u) back onto
// secp256k1 itself, with one inversion for all of them (variable-time: the
// tables depend on public points only).
void tables_to_curve(std::span<AffinePoint* const> tables, std::span<FieldElement> us,
                     std::size_t count) {
    FieldElement::batch_inverse(us, false);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        FieldElement inv2 = fe::sqr(us[t]);
        FieldElement inv3 = fe::mul(inv2, us[t]);
        for (std::size_t i = 0; i < count; ++i) {
            tables[t][i].x = fe::mul(tables[t][i].x, inv2);
            tables[t][i].y = fe::mul(tables[t][i].y, inv3);
        }
    }
}

Point scale_z(const Point& p, const FieldElement& u) noexcept {
    return PointAccess::make(p.jx(), p.jy(), fe::mul(p.jz(), u));
}

// ---- Constant-time variable base ------------------------------------------
//
// Each half k_i (below 2^128) is made odd (k_i + 1 when even, corrected by
// one subtraction at the end) and written in the regular signed form
// sum d_j 2^(5j) with every digit odd in -31..31: digit j is
// (bits 5j .. 5j+5 of k_i, lowest bit forced to 1) - 32, and the top digit
// is what remains above, forced odd. Every window then adds exactly one table
// entry, found by scanning the whole table, and every sum is complete.

constexpr unsigned kCtWindow = 5;
constexpr std::size_t kCtTableSize = std::size_t{1} << (kCtWindow - 1);      // 1P, 3P, .., 31P
constexpr unsigned kHalfBits = 129;                                          // k_i + 1 <= 2^128
constexpr unsigned kCtDigits = (kHalfBits + kCtWindow - 1) / kCtWindow - 1;  // below the top digit
static_assert(kCtTableSize <= kMaxOddMultiples);

using CtTable = std::array<AffinePoint, kCtTableSize>;

// One half of a split scalar, ready for the windows.
struct CtHalf {
    Scalar m;     // the half, made odd
    u64 neg = 0;  // negate the point
    u64 was_even = 0;
    bool lambda = false;
};

CtHalf make_half(const Scalar& k, u64 neg, bool lambda) noexcept {
    CtHalf h;
    h.was_even = k.is_even() ? 1 : 0;
    h.m = k + Scalar::select(Scalar::zero(), Scalar::one(), h.was_even);
    h.neg = neg;
    h.lambda = lambda;
    return h;
}

struct Entry {
    FieldElement x, y;
};

// A table in the packed form that lookups scan: four 64-bit words per
// coordinate, 64 bytes an entry.
using PackedCtTable = std::array<Storage, kCtTableSize>;

// Two 64-bit lanes: one SSE2 or NEON register, with GCC and clang alike.
typedef u64 Lanes2 __attribute__((vector_size(16)));

// The table entry for window value v (odd, 1 .. 2^(w+1) - 1, standing for
// v - 2^w), sign and endomorphism applied, without secret branches or indices:
// every entry is read and masked in, two words at a time.
Entry lookup_ct(const PackedCtTable& t, u64 v, u64 top, const CtHalf& h) noexcept {
    // A top digit stands for itself; others for v - 2^w.
    u64 neg = (1 ^ (v >> kCtWindow)) & (top ^ 1);
    u64 a = v - (static_cast<u64>(1 - top) << kCtWindow);
    u64 mask = ct::mask_from_bit(neg);
    u64 index = ((a ^ mask) - mask) >> 1;
    Lanes2 acc[4] = {};
    for (std::size_t j = 0; j < kCtTableSize; ++j) {
        const u64 m = ct::mask_from_bit(ct::eq_u64(index, j));
        const Lanes2 mm = {m, m};
        // One lane pair at a time, straight from the table into a register.
        const unsigned char* entry = reinterpret_cast<const unsigned char*>(&t[j]);
        for (int k = 0; k < 4; ++k) {
            Lanes2 words;
            std::memcpy(&words, entry + k * sizeof words, sizeof words);
            acc[k] |= words & mm;
        }
    }
    u64 x[4], y[4];
    std::memcpy(x, &acc[0], sizeof x);
    std::memcpy(y, &acc[2], sizeof y);
    Entry e{fe::from_words(x), fe::from_words(y)};
    fe::cmov(e.y, fe::negate(e.y), ct::mask_from_bit(neg ^ h.neg));
    if (h.lambda) e.x = fe::mul(e.x, beta());
    return e;
}

u64 window_value(const CtHalf& h, unsigned j) noexcept {
    return h.m.bits(j * kCtWindow, kCtWindow + 1) | 1;
}
u64 top_value(const CtHalf& h) noexcept {
    return h.m.bits(kCtDigits * kCtWindow, 32) | 1;
}

// The point that corrects an even half: -(sign) P or -(sign) lambda P.
Entry correction(const PackedCtTable& t, const CtHalf& h) noexcept {
    Entry e{fe::from_words(t[0].x), fe::from_words(t[0].y)};
    fe::cmov(e.y, fe::negate(e.y), ct::mask_from_bit(h.neg ^ 1));
    if (h.lambda) e.x = fe::mul(e.x, beta());
    return e;
}

struct CtTerm {
    CtTable table;
    PackedCtTable packed;  // the same entries, for the lookups
    FieldElement u;        // the table's curve scale
    CtHalf h[2];
    bool identity = false;
};

// Packs a term's finished table for the lookups.
void pack(CtTerm& term) noexcept {
    for (std::size_t j = 0; j < kCtTableSize; ++j) term.packed[j] = grp::to_storage(term.table[j]);
}

void split_term(const Scalar& k, CtTerm& term) noexcept {
    Split s = split(k);
    term.h[0] = make_half(s.k1, s.neg1, false);
    term.h[1] = make_half(s.k2, s.neg2, true);
}

void make_term(const Point& p, const Scalar& k, CtTerm& term) noexcept {
    split_term(k, term);
    term.identity = p.is_identity();  // a public point: branching on it is fine
    if (!term.identity) term.u = odd_multiples_coz(p, term.table.data(), kCtTableSize);
}

// The sum over terms, with shared doublings; all tables on one curve.
//
// With one term (a single point P), the accumulator in every window but the
// last is A P + B lambda P, where A and B are the parts of the two halves
// read so far: odd (every digit is odd), and below 2^124 in absolute value
// (each half is at most 2^128, and what is still to be read is below one
// window's weight). The pairs (A, B) with A + B lambda = 0 mod n form a
// lattice whose shortest nonzero vector, (0x3086d221a7d46bcde86c90e49284eb15,
// -0xe4437ed6010e88286f547fa90abfe4c3), has length above 2^127.8, so none of
// its nonzero vectors has both coordinates below 2^127.3. The chord formula
// fails only when the accumulator is the identity or equals the entry or its
// negation. Adding d P or d lambda P (d odd) to the accumulator (A, B), the
// identity would put (A, B) on the lattice and equality up to sign
// (A -+ d, B) or (A, B -+ d): nonzero pairs of small coordinates, since the
// part receiving the digit has just been doubled five times (even, so odd
// after -+ d) and every part is odd or odd times 32. So the middle windows
// add with the plain chord formula and no masks. The last window (full-size parts), the
// corrections, the top window and the sums over several points keep the complete formula.
Point ct_strauss(std::span<const CtTerm> terms) noexcept {
    Point acc;
    const bool single = terms.size() == 1;  // public: the number of points
    auto add = [&](const Entry& e) { acc = grp::add_mixed_ct_entry(acc, e.x, e.y); };
    bool first = true;
    for (const CtTerm& t : terms)
        for (const CtHalf& h : t.h) {
            const Entry e = lookup_ct(t.packed, top_value(h), 1, h);
            if (first)  // the accumulator is still the identity
                acc = PointAccess::make(e.x, e.y, FieldElement::one());
            else
                add(e);
            first = false;
        }
    for (unsigned j = kCtDigits; j-- > 0;) {
        for (unsigned d = 0; d < kCtWindow; ++d) grp::dbl_in_place(acc);
        if (single && j > 0) {
            for (const CtHalf& h : terms[0].h) {
                const Entry e = lookup_ct(terms[0].packed, window_value(h, j), 0, h);
                acc = grp::add_mixed_chord(acc, e.x, e.y);
            }
            continue;
        }
        for (const CtTerm& t : terms)
            for (const CtHalf& h : t.h) add(lookup_ct(t.packed, window_value(h, j), 0, h));
    }
    for (const CtTerm& t : terms)
        for (const CtHalf& h : t.h) {
            Entry c = correction(t.packed, h);
            Point fixed = grp::add_mixed_ct_entry(acc, c.x, c.y);
            grp::cmov(acc, fixed, ct::mask_from_bit(h.was_even));
        }
    return acc;
}

// ---- Variable time ---------------------------------------------------------

constexpr unsigned kWnafWidth = 5;  // odd multiples 1P..15P per point
constexpr std::size_t kWnafTableSize = std::size_t{1} << (kWnafWidth - 2);
constexpr unsigned kBaseWnafWidth = 12;  // odd multiples 1G..2047G
constexpr std::size_t kBaseWnafSize = std::size_t{1} << (kBaseWnafWidth - 2);
static_assert(kWnafTableSize <= kMaxOddMultiples);

// Odd multiples of G and of 2^128 G, for the two 128-bit halves of a scalar
// that multiplies G.
struct BaseWnafTables {
    std::vector<AffinePoint> low, high;
};

const BaseWnafTables& base_wnaf_tables() {
    static const BaseWnafTables tables = [] {
        auto build = [](Point g) {
            std::vector<Point> pts(kBaseWnafSize);
            Point g2 = grp::dbl(g);
            pts[0] = g;
            for (std::size_t i = 1; i < kBaseWnafSize; ++i) pts[i] = grp::add_var(pts[i - 1], g2);
            std::vector<AffinePoint> aff(kBaseWnafSize);
            Point::batch_to_affine(pts, aff);
            return aff;
        };
        Point g128 = Point::generator();
        for (int i = 0; i < 128; ++i) g128 = grp::dbl(g128);
        return BaseWnafTables{build(Point::generator()), build(g128)};
    }();
    return tables;
}

int top_digit(const std::array<int, 257>& d) noexcept {
    for (int j = 256; j >= 0; --j)
        if (d[j] != 0) return j;
    return -1;
}

// One wNAF stream: digits and the affine table of odd multiples they index.
struct WnafStream {
    std::array<int, 257> digits;
    const AffinePoint* table = nullptr;
    bool base = false;  // a G table, on secp256k1 itself
};

// Strauss: one shared chain of doublings for all streams. Each point's
// scalar is split by the endomorphism into two 128-bit halves; base_scalar,
// when given, adds base_scalar * G through the G and 2^128 G tables. With a
// single point the sums run on its table's isomorphic curve (G entries are
// mapped there with two multiplications); with several, the tables are
// brought back onto secp256k1 with one shared inversion.
Point strauss_var(std::span<const Scalar> scalars, std::span<const Point> points,
                  const Scalar* base_scalar) {
    const std::size_t n = std::min(scalars.size(), points.size());
    std::vector<AffinePoint> tables;
    tables.reserve(2 * n * kWnafTableSize);
    std::vector<FieldElement> us;
    std::vector<WnafStream> streams;
    streams.reserve(2 * n + 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (scalars[i].is_zero() || points[i].is_identity()) continue;
        Split s = split_var(scalars[i]);
        std::size_t at = tables.size();
        tables.resize(at + 2 * kWnafTableSize);
        AffinePoint* t1 = tables.data() + at;
        us.push_back(
            odd_multiples_coz(s.neg1 ? grp::negate(points[i]) : points[i], t1, kWnafTableSize));
        WnafStream& a = streams.emplace_back();
        wnaf(s.k1, kWnafWidth, a.digits);
        WnafStream& b = streams.emplace_back();
        wnaf(s.k2, kWnafWidth, b.digits);
        // lambda * (x, y) = (beta x, y); the sign of the second half relative to the first.
        for (std::size_t j = 0; j < kWnafTableSize; ++j) {
            t1[kWnafTableSize + j].x = fe::mul(t1[j].x, beta());
            t1[kWnafTableSize + j].y = s.neg1 != s.neg2 ? fe::negate(t1[j].y) : t1[j].y;
            t1[kWnafTableSize + j].infinity = false;
        }
    }
    // Table pointers are taken once the storage no longer moves.
    for (std::size_t s = 0; s < streams.size(); ++s)
        streams[s].table = tables.data() + s * kWnafTableSize;
    const std::size_t point_terms = us.size();
    FieldElement u = FieldElement::one(), u2 = u, u3 = u;
    if (point_terms == 1) {
        u = us[0];
        u2 = fe::sqr(u);
        u3 = fe::mul(u2, u);
    } else if (point_terms > 1) {
        std::vector<AffinePoint*> ptrs;
        for (std::size_t t = 0; t < point_terms; ++t)
            ptrs.push_back(tables.data() + 2 * t * kWnafTableSize);
        // Both halves of a term share its scale: invert once per term, apply to 2 * size entries.
        tables_to_curve(ptrs, us, 2 * kWnafTableSize);
    }
    if (base_scalar != nullptr && !base_scalar->is_zero()) {
        const BaseWnafTables& bt = base_wnaf_tables();
        ByteArray<32> bytes = base_scalar->to_bytes();
        ByteArray<32> lo{}, hi{};
        std::copy(bytes.begin() + 16, bytes.end(), lo.begin() + 16);
        std::copy(bytes.begin(), bytes.begin() + 16, hi.begin() + 16);
        WnafStream& a = streams.emplace_back();
        wnaf(Scalar::from_bytes_reduce(lo), kBaseWnafWidth, a.digits);
        a.table = bt.low.data();
        a.base = true;
        WnafStream& b = streams.emplace_back();
        wnaf(Scalar::from_bytes_reduce(hi), kBaseWnafWidth, b.digits);
        b.table = bt.high.data();
        b.base = true;
    }
    int top = -1;
    for (const WnafStream& s : streams) top = std::max(top, top_digit(s.digits));
    const bool scaled = point_terms == 1;
    Point acc;
    for (int j = top; j >= 0; --j) {
        acc = grp::dbl(acc);
        for (const WnafStream& s : streams) {
            int d = s.digits[j];
            if (d == 0) continue;
            const AffinePoint& q = s.table[static_cast<std::size_t>(d > 0 ? d : -d) / 2];
            FieldElement x = q.x, y = q.y;
            if (s.base && scaled) {
                x = fe::mul(x, u2);
                y = fe::mul(y, u3);
            }
            acc = grp::add_mixed_var(acc, x, d > 0 ? y : fe::negate(y));
        }
    }
    return scaled ? scale_z(acc, u) : acc;
}

// ---- Pippenger with affine buckets ------------------------------------------
//
// Each scalar is split by the endomorphism into two halves below 2^128, so a
// sum of n terms becomes a sum of 2n terms of 128-bit scalars over the points
// P and lambda P = (beta x, y). Every half is written in signed c-bit digits
// (|d| <= 2^(c-1)), so a window needs only 2^(c-1) buckets and a negative
// digit adds -P, which is free in affine form.
//
// All additions are affine, done in batches that share one field inversion
// (Montgomery's trick): an affine sum then costs about six multiplications,
// against eleven or more in Jacobian coordinates. Buckets are filled for all
// windows at once: the entries are sorted by (window, bucket) and every
// bucket is halved pairwise round after round, each round one batch. The
// windows' weighted bucket sums (sum of b * S_b, by running sums) are then
// formed in lockstep across the windows, again one batch per step, and the
// windows are finally joined by c doublings each in Jacobian form.

// An affine point of a batch; the identity has infinity set.
using Aff = AffinePoint;

// One sum of a batch: *out = (-1)^neg_a *a + (-1)^neg_b *b. out may be a or
// b itself, but no other sum of the same batch may read it.
struct AddJob {
    const Aff* a;
    const Aff* b;
    Aff* out;
    bool neg_a = false;
    bool neg_b = false;
};

struct BatchScratch {
    std::vector<FieldElement> den, acc;
    std::vector<std::uint8_t> tag;
    // For the eight-lane form: the addresses of each sum's two points and
    // its result, the sums' signs and the chains' partial products.
    std::vector<u64> lane_a, lane_b, lane_out;
    std::vector<std::uint8_t> lane_neg_a, lane_neg_b;
    std::vector<u64> lane_acc;  // fe8::F::kWords per group
};

// The working memory of the public sums, kept by each thread from one sum to
// the next. Fresh vectors for every sum cost more than the arithmetic: freeing
// them hands the top of the heap back to the system, and the next sum faults
// every page in again (a third of a 288-term sum's time). Only public values
// are kept here.
struct SumScratch {
    BatchScratch batch;
    std::vector<AddJob> jobs;
    std::vector<Point> kept;
    std::vector<Scalar> halves;
    std::vector<std::uint8_t> negate;
    std::vector<AffinePoint> affine;
    std::vector<Aff> bases, sums, level, running, total, next_running, next_total;
    std::vector<std::uint32_t> code, start, len, lstart, fill, sorted;

    std::size_t bytes() const noexcept {
        auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
        return of(batch.den) + of(batch.acc) + of(batch.tag) + of(jobs) + of(kept) + of(halves) +
               of(negate) + of(affine) + of(bases) + of(sums) + of(level) + of(running) +
               of(total) + of(next_running) + of(next_total) + of(code) + of(start) + of(len) +
               of(lstart) + of(fill) + of(sorted) + of(batch.lane_a) + of(batch.lane_b) +
               of(batch.lane_out) + of(batch.lane_neg_a) + of(batch.lane_neg_b) +
               of(batch.lane_acc);
    }
};

// The thread's scratch for the length of one sum. A sum begun while the
// thread's scratch is taken (one sum inside another) gets a scratch of its
// own, and a scratch grown past kMaxKeptBytes by a very large sum is given
// back rather than kept.
class ScratchLease {
public:
    ScratchLease() {
        Slot& slot = thread_slot();
        if (slot.busy) {
            own_ = std::make_unique<SumScratch>();
            s_ = own_.get();
        } else {
            slot.busy = true;
            s_ = &slot.scratch;
        }
    }
    ~ScratchLease() {
        if (own_) return;
        Slot& slot = thread_slot();
        if (slot.scratch.bytes() > kMaxKeptBytes) slot.scratch = SumScratch{};
        slot.busy = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    SumScratch& operator*() const noexcept { return *s_; }
    SumScratch* operator->() const noexcept { return s_; }

private:
    static constexpr std::size_t kMaxKeptBytes = std::size_t{16} << 20;
    struct Slot {
        SumScratch scratch;
        bool busy = false;
    };
    static Slot& thread_slot() {
        static thread_local Slot slot;
        return slot;
    }

    std::unique_ptr<SumScratch> own_;
    SumScratch* s_ = nullptr;
};

enum : std::uint8_t { kChord, kTangent, kLeft, kRight, kNone };

inline FieldElement signed_y(const Aff& p, bool neg) noexcept {
    return neg ? fe::negate(p.y) : p.y;
}

// The same for the formulas alone, chosen without a branch (the signs of a
// first round are as random as the scalars' digits): 4p - y without
// normalising (its limbs are at most those of 4p), which only a difference
// with 8p of room, a multiplication or a normalising subtraction may take.
inline FieldElement signed_y_raw(const Aff& p, bool neg) noexcept {
    FieldElement y = p.y;
    fe::cmov(y, fe::negate_raw(p.y), u64{0} - static_cast<u64>(neg));
    return y;
}

// Runs every job with one field inversion for all of them (Montgomery's
// trick). The chord denominators are multiplied up first without looking for
// equal x-coordinates; only when the product comes out zero (some pair has
// P = Q or P = -Q, which public inputs can force but random ones never meet)
// is the batch tagged again case by case, and only then are the denominators
// kept (otherwise the backward pass forms each again from the same
// x-coordinates it reads anyway). The products run as two interleaved chains
// (even and odd jobs), so that two multiplications are always in flight.
// Only batches built with Signed honour the jobs' signs in their sums (the
// first round of a bucket fill); elsewhere every sign is positive, and the
// sums skip the selection.
template <bool Signed>
void batch_add_affine_serial(std::span<const AddJob> jobs, BatchScratch& s) {
    const std::size_t n = jobs.size();
    if (n == 0) return;
    s.acc.resize(n);
    s.tag.resize(n);
    FieldElement run[2] = {FieldElement::one(), FieldElement::one()};
    for (std::size_t i = 0; i < n; ++i) {
        const Aff& a = *jobs[i].a;
        const Aff& b = *jobs[i].b;
        if (a.infinity | b.infinity) {
            s.tag[i] = a.infinity ? kRight : kLeft;
            continue;
        }
        s.tag[i] = kChord;
        s.acc[i] = run[i & 1];  // the product of this chain's denominators so far
        run[i & 1] = fe::mul(run[i & 1], fe::sub_raw(b.x, a.x));
    }
    const bool special = fe::is_zero(run[0]) | fe::is_zero(run[1]);
    if (special) {
        s.den.resize(n);
        run[0] = run[1] = FieldElement::one();
        for (std::size_t i = 0; i < n; ++i) {
            if (s.tag[i] != kChord) continue;
            const Aff& a = *jobs[i].a;
            const Aff& b = *jobs[i].b;
            s.den[i] = fe::sub_raw(b.x, a.x);
            if (fe::equal(a.x, b.x)) {
                const FieldElement ya = signed_y(a, jobs[i].neg_a);
                if (!fe::equal(ya, signed_y(b, jobs[i].neg_b))) {
                    s.tag[i] = kNone;
                    continue;
                }
                s.tag[i] = kTangent;
                s.den[i] = fe::add(ya, ya);
            }
            s.acc[i] = run[i & 1];
            run[i & 1] = fe::mul(run[i & 1], s.den[i]);
        }
    }
    // inv[k] is the inverse of chain k's product so far.
    const FieldElement both = fe::inverse_var(fe::mul(run[0], run[1]));
    FieldElement inv[2] = {fe::mul(both, run[1]), fe::mul(both, run[0])};
    for (std::size_t i = n; i-- > 0;) {
        const AddJob& job = jobs[i];
        const Aff& a = *job.a;
        const Aff& b = *job.b;
        Aff& out = *job.out;
        const std::uint8_t tag = s.tag[i];
        if (tag >= kLeft) {
            const Aff* keep = tag == kLeft ? &a : &b;
            const bool neg = tag == kLeft ? job.neg_a : job.neg_b;
            if (tag == kNone) {
                out = Aff{};
            } else if (keep != &out || neg) {
                out = Aff{keep->x, signed_y(*keep, neg), keep->infinity};
            }
            continue;
        }
        FieldElement& chain = inv[i & 1];
        const FieldElement d_inv = fe::mul(chain, s.acc[i]);
        chain = fe::mul(chain, special ? s.den[i] : fe::sub_raw(b.x, a.x));
        const FieldElement ya = Signed ? signed_y_raw(a, job.neg_a) : a.y;
        FieldElement lambda, x3;
        if (tag == kChord) {
            const FieldElement dy =
                Signed ? fe::sub_raw_k<8>(signed_y_raw(b, job.neg_b), ya) : fe::sub_raw(b.y, a.y);
            lambda = fe::mul(dy, d_inv);
            x3 = fe::sub(fe::sub_raw(fe::sqr(lambda), a.x), b.x);
        } else {
            lambda = fe::mul(fe::mul_small(fe::sqr(a.x), 3), d_inv);
            x3 = fe::sub(fe::sqr(lambda), fe::add(a.x, a.x));
        }
        const FieldElement y3 = fe::sub(fe::mul(lambda, fe::sub_raw(a.x, x3)), ya);
        out.x = x3;
        out.y = y3;
        out.infinity = false;
    }
}

#if BREVANT_HAVE_X8

using fe8::V;

// The addresses of group g's eight sums in v, plus offset.
BREVANT_X8 V lane_addresses(const std::vector<u64>& v, std::size_t g, std::size_t offset) noexcept {
    return fe8::add64(_mm512_loadu_si512(v.data() + 8 * g), fe8::splat(offset));
}

// Group g's eight flags in v as a lane mask.
BREVANT_X8 __mmask8 lane_flags(const std::vector<std::uint8_t>& v, std::size_t g) noexcept {
    const V bytes = _mm512_maskz_cvtepu8_epi64(
        0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.data() + 8 * g)));
    return _mm512_test_epi64_mask(bytes, bytes);
}

// The same batch eight sums at a time, one per lane of the processor's
// 52-bit multiply-add instructions, with eight product chains (one per
// lane) whose final products are inverted together. Declines (returns false,
// having written nothing) when some pair shares an x-coordinate, which the
// serial form then handles case by case. Sums with the identity on either
// side are copies, made directly.
template <bool Signed>
BREVANT_X8_TARGET bool batch_add_affine_x8(std::span<const AddJob> jobs, BatchScratch& s) {
    std::size_t m = 0;
    const std::size_t room = jobs.size() + 7;
    s.lane_a.resize(room);
    s.lane_b.resize(room);
    s.lane_out.resize(room);
    if constexpr (Signed) {
        s.lane_neg_a.assign(room, 0);
        s.lane_neg_b.assign(room, 0);
    }
    for (const AddJob& job : jobs) {
        if (job.a->infinity | job.b->infinity) continue;
        s.lane_a[m] = reinterpret_cast<std::uintptr_t>(job.a);
        s.lane_b[m] = reinterpret_cast<std::uintptr_t>(job.b);
        s.lane_out[m] = reinterpret_cast<std::uintptr_t>(job.out);
        if constexpr (Signed) {
            s.lane_neg_a[m] = job.neg_a;
            s.lane_neg_b[m] = job.neg_b;
        }
        ++m;
    }
    const std::size_t groups = (m + 7) / 8;
    // The last group's spare lanes repeat the first sum (unsigned); their
    // results are not written.
    for (std::size_t i = m; i < groups * 8; ++i) {
        s.lane_a[i] = s.lane_a[0];
        s.lane_b[i] = s.lane_b[0];
    }
    constexpr std::size_t kX = offsetof(Aff, x), kY = offsetof(Aff, y);

    s.lane_acc.resize(groups * fe8::F::kWords);
    fe8::F run = fe8::one();
    for (std::size_t g = 0; g < groups; ++g) {
        const fe8::F d = fe8::sub(fe8::gather(nullptr, lane_addresses(s.lane_b, g, kX)),
                                  fe8::gather(nullptr, lane_addresses(s.lane_a, g, kX)));
        fe8::store(s.lane_acc.data() + g * fe8::F::kWords, run);
        run = fe8::mul(run, d);
    }
    fe8::F inv;  // lane by lane, the inverse of the lane's product so far
    if (!fe8::inverse_lanes_var(run, inv)) return false;

    for (const AddJob& job : jobs) {
        if (!(job.a->infinity | job.b->infinity)) continue;
        const bool left = job.b->infinity;
        const Aff& keep = left ? *job.a : *job.b;
        const bool neg = left ? job.neg_a : job.neg_b;
        if (keep.infinity)
            *job.out = Aff{};
        else if (&keep != job.out || neg)
            *job.out = Aff{keep.x, signed_y(keep, neg), false};
    }

    for (std::size_t g = groups; g-- > 0;) {
        const fe8::F ax = fe8::gather(nullptr, lane_addresses(s.lane_a, g, kX));
        const fe8::F bx = fe8::gather(nullptr, lane_addresses(s.lane_b, g, kX));
        fe8::F ay = fe8::gather(nullptr, lane_addresses(s.lane_a, g, kY));
        fe8::F by = fe8::gather(nullptr, lane_addresses(s.lane_b, g, kY));
        if constexpr (Signed) {
            ay = fe8::negate_where(ay, lane_flags(s.lane_neg_a, g));
            by = fe8::negate_where(by, lane_flags(s.lane_neg_b, g));
        }
        const fe8::F d_inv = fe8::mul(inv, fe8::load(s.lane_acc.data() + g * fe8::F::kWords));
        inv = fe8::mul(inv, fe8::sub(bx, ax));
        const fe8::F lambda = fe8::mul(fe8::sub(by, ay), d_inv);
        const fe8::F x3 = fe8::sub2(fe8::sqr(lambda), ax, bx);
        const fe8::F y3 = fe8::sub(fe8::mul(lambda, fe8::sub(ax, x3)), ay);
        const std::size_t live = std::min<std::size_t>(8, m - 8 * g);
        const __mmask8 mask = static_cast<__mmask8>((1u << live) - 1);
        fe8::scatter(nullptr, lane_addresses(s.lane_out, g, kX), x3, mask);
        fe8::scatter(nullptr, lane_addresses(s.lane_out, g, kY), y3, mask);
        for (std::size_t k = 0; k < live; ++k)
            reinterpret_cast<Aff*>(s.lane_out[8 * g + k])->infinity = false;
    }
    return true;
}

#endif  // BREVANT_HAVE_X8

// Below this many sums the serial form is as quick (about equal at 16, the
// eight lanes 12% ahead at 32 and 20% at 64, through the public
// batch_add_affine).
constexpr std::size_t kX8MinJobs = 16;

template <bool Signed = false>
void batch_add_affine(std::span<const AddJob> jobs, BatchScratch& s) {
#if BREVANT_HAVE_X8
    if (jobs.size() >= kX8MinJobs && fe8::use_x8() && batch_add_affine_x8<Signed>(jobs, s)) return;
#endif
    batch_add_affine_serial<Signed>(jobs, s);
}

// Bits [at, at + width) of a public scalar's little-endian words, width <= 32.
std::uint32_t bits_var(const u64* w, unsigned at, unsigned width) noexcept {
    if (at >= 256) return 0;
    const unsigned word = at / 64, shift = at % 64;
    u64 v = w[word] >> shift;
    if (shift != 0 && word + 1 < 4) v |= w[word + 1] << (64 - shift);
    return static_cast<std::uint32_t>(v & ((u64{1} << width) - 1));
}

// The window width for m half-scalars: the c that minimises the estimated
// cost, ceil(130 / c) windows each of m bucket entries and of 2^(c-1)
// running-sum steps. A step weighs about three entries (two additions in a
// small batch whose inversion is shared by few sums); the weight was fitted
// to measured times from 16 to 1024 terms.
unsigned pippenger_width(std::size_t halves) noexcept {
    unsigned best = 2;
    double best_cost = 0;
    for (unsigned c = 2; c <= 14; ++c) {
        const double windows = (130 + c - 1) / c;
        const double cost = windows * (static_cast<double>(halves) + 3.0 * (1u << (c - 1)));
        if (c == 2 || cost < best_cost) {
            best = c;
            best_cost = cost;
        }
    }
    return best;
}

// Signed c-bit digits of a public scalar, window by window from the bottom:
// a digit above 2^(c-1) becomes negative and carries one into the next
// window; the windows must cover the scalar's bits and one more, so the top
// one never carries out. A digit is kept as twice its magnitude plus its sign
// (flipped when `negate` is set, for -k), 0 for a zero digit.
void signed_digits(const u64* words, unsigned c, std::span<std::uint32_t> out,
                   bool negate) noexcept {
    const std::int64_t half = std::int64_t{1} << (c - 1);
    std::uint32_t carry = 0;
    for (unsigned w = 0; w < out.size(); ++w) {
        std::int64_t d = static_cast<std::int64_t>(bits_var(words, w * c, c)) + carry;
        carry = d > half;
        d -= static_cast<std::int64_t>(carry) << c;
        out[w] =
            d == 0 ? 0 : static_cast<std::uint32_t>(2 * (d < 0 ? -d : d) + ((d < 0) != negate));
    }
}

// About the number of bucket entries filled at once (see below).
constexpr std::size_t kChunkEntries = 4096;

// Fills the buckets of every window: code[j * windows + w] is base j's digit
// in window w (0, or twice its magnitude plus 1 when negative), and
// sums[w * per_window + |d| - 1] receives the sum of the bases with digit d
// in window w, each negated where d is (the identity where none has it).
void fill_buckets(std::span<const Aff> bases, std::span<const std::uint32_t> code, unsigned windows,
                  std::size_t per_window, std::span<Aff> sums, SumScratch& s) {
    const std::size_t m = bases.size();
    // The buckets are filled a few windows at a time, about kChunkEntries
    // entries, so that the points being summed and the batches' scratch stay
    // in the processor's caches: filling every window at once (all m *
    // windows entries) spreads the work over more than a megabyte, and at
    // 288 terms the misses cost about as much as the arithmetic. Within a
    // chunk, entries are sorted by bucket (counting sort), and every bucket
    // is halved pairwise round after round, each round one batch.
    const unsigned chunk =
        static_cast<unsigned>(std::clamp<std::size_t>(kChunkEntries / m, 1, windows));
    std::vector<AddJob>& jobs = s.jobs;
    std::vector<std::uint32_t>&start = s.start, &len = s.len, &lstart = s.lstart, &fill = s.fill,
    &sorted = s.sorted;
    std::vector<Aff>& level = s.level;
    for (unsigned w0 = 0; w0 < windows; w0 += chunk) {
        const unsigned w1 = std::min(windows, w0 + chunk);
        const std::size_t local = (w1 - w0) * per_window;
        start.assign(local + 1, 0);
        for (std::size_t j = 0; j < m; ++j)
            for (unsigned w = w0; w < w1; ++w) {
                const std::uint32_t e = code[j * windows + w];
                if (e != 0) ++start[(w - w0) * per_window + e / 2];
            }
        len.assign(start.begin() + 1, start.end());
        for (std::size_t b = 0; b < local; ++b) start[b + 1] += start[b];
        sorted.resize(start[local]);
        fill.assign(start.begin(), start.end() - 1);
        for (std::size_t j = 0; j < m; ++j)
            for (unsigned w = w0; w < w1; ++w) {
                const std::uint32_t e = code[j * windows + w];
                if (e != 0)
                    sorted[fill[(w - w0) * per_window + e / 2 - 1]++] =
                        static_cast<std::uint32_t>(2 * j + (e & 1));
            }

        // First round, straight from the bases: entries 2k and 2k + 1 of a
        // bucket go to point k of the bucket (an odd last entry is copied).
        jobs.clear();
        level.resize(start[local] / 2 + local);
        lstart.assign(local + 1, 0);
        for (std::size_t b = 0; b < local; ++b) lstart[b + 1] = lstart[b] + (len[b] + 1) / 2;
        for (std::size_t b = 0; b < local; ++b) {
            const std::uint32_t* e = sorted.data() + start[b];
            Aff* out = level.data() + lstart[b];
            for (std::uint32_t k = 0; k < len[b]; k += 2) {
                const Aff* a = &bases[e[k] / 2];
                if (k + 1 < len[b])
                    jobs.push_back({a, &bases[e[k + 1] / 2], &out[k / 2], (e[k] & 1) != 0,
                                    (e[k + 1] & 1) != 0});
                else
                    out[k / 2] = Aff{a->x, signed_y(*a, e[k] & 1), false};
            }
            len[b] = (len[b] + 1) / 2;
        }
        batch_add_affine<true>(jobs, s.batch);

        // Then halve every bucket in place until each holds at most one
        // point: the sum of points 2k and 2k + 1 goes to point 2k, then moves
        // to point k.
        for (;;) {
            jobs.clear();
            for (std::size_t b = 0; b < local; ++b) {
                Aff* e = level.data() + lstart[b];
                for (std::uint32_t k = 0; k + 1 < len[b]; k += 2)
                    jobs.push_back({&e[k], &e[k + 1], &e[k]});
            }
            if (jobs.empty()) break;
            batch_add_affine(jobs, s.batch);
            for (std::size_t b = 0; b < local; ++b) {
                const std::uint32_t pairs = len[b] / 2;
                if (pairs == 0) continue;
                Aff* e = level.data() + lstart[b];
                for (std::uint32_t k = 1; k < pairs; ++k) e[k] = e[2 * k];
                if (len[b] & 1) e[pairs] = e[len[b] - 1];
                len[b] = pairs + (len[b] & 1);
            }
        }
        for (std::size_t b = 0; b < local; ++b)
            if (len[b] != 0) sums[w0 * per_window + b] = level[lstart[b]];
    }
}

Point pippenger_var(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n0 = std::min(scalars.size(), points.size());
    const ScratchLease lease;
    SumScratch& s = *lease;
    // The 2n bases (P or -P, lambda P or -lambda P) and their halves below 2^129.
    std::vector<Point>& kept = s.kept;
    std::vector<Scalar>& halves = s.halves;
    std::vector<std::uint8_t>& negate = s.negate;
    kept.clear();
    halves.clear();
    negate.clear();
    for (std::size_t i = 0; i < n0; ++i) {
        if (scalars[i].is_zero() || points[i].is_identity()) continue;
        Split sp = split_var(scalars[i]);
        kept.push_back(points[i]);
        halves.push_back(sp.k1);
        halves.push_back(sp.k2);
        negate.push_back(static_cast<std::uint8_t>(sp.neg1));
        negate.push_back(static_cast<std::uint8_t>(sp.neg2));
    }
    const std::size_t n = kept.size();
    if (n == 0) return Point();
    std::vector<AffinePoint>& aff = s.affine;
    aff.resize(n);
    Point::batch_to_affine(kept, aff);
    std::vector<Aff>& bases = s.bases;
    bases.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const FieldElement minus_y = fe::negate(aff[i].y);
        bases[2 * i] = Aff{aff[i].x, negate[2 * i] ? minus_y : aff[i].y, false};
        bases[2 * i + 1] =
            Aff{fe::mul(aff[i].x, beta()), negate[2 * i + 1] ? minus_y : aff[i].y, false};
    }

    const std::size_t m = 2 * n;
    const unsigned c = pippenger_width(m);
    const unsigned windows = (130 + c - 1) / c;
    const std::size_t per_window = std::size_t{1} << (c - 1);
    const std::size_t buckets = windows * per_window;

    // With c * windows >= 130 the top window never carries out of a half
    // below 2^129.
    std::vector<std::uint32_t>& code = s.code;
    code.resize(m * windows);
    for (std::size_t j = 0; j < m; ++j)
        signed_digits(halves[j].words(), c, std::span(code).subspan(j * windows, windows), false);

    // Every bucket's sum; the identity where empty.
    std::vector<Aff>& sums = s.sums;
    sums.assign(buckets, Aff{});
    fill_buckets(bases, code, windows, per_window, sums, s);
    std::vector<AddJob>& jobs = s.jobs;

    // Per window, the sum over b of (b + 1) S_b is the sum of the running
    // sums R_b = S_b + ... + S_top. Step b adds S_b into R and the previous R
    // into the total, for every window in one batch; the last R joins at the
    // end.
    std::vector<Aff>&running = s.running, &total = s.total, &next_running = s.next_running,
    &next_total = s.next_total;
    for (std::vector<Aff>* v : {&running, &total, &next_running, &next_total})
        v->assign(windows, Aff{});
    for (std::size_t b = per_window; b-- > 0;) {
        jobs.clear();
        for (unsigned w = 0; w < windows; ++w) {
            const std::size_t at = w * per_window + b;
            jobs.push_back({&running[w], &sums[at], &next_running[w]});
            jobs.push_back({&total[w], &running[w], &next_total[w]});
        }
        batch_add_affine(jobs, s.batch);
        running.swap(next_running);
        total.swap(next_total);
    }
    jobs.clear();
    for (unsigned w = 0; w < windows; ++w) jobs.push_back({&total[w], &running[w], &total[w]});
    batch_add_affine(jobs, s.batch);

    Point acc;
    for (unsigned w = windows; w-- > 0;) {
        for (unsigned i = 0; i < c; ++i) acc = grp::dbl(acc);
        if (!total[w].infinity) acc = grp::add_mixed_var(acc, total[w].x, total[w].y);
    }
    return acc;
}

constexpr std::size_t kPippengerThreshold = 16;

}  // namespace

Point mul_base(const Scalar& k) noexcept {
    const BaseTable& tab = base_table();
    Point acc;
    u64 x[4], y[4];
    FieldElement fx, fy;
    for (int i = 0; i < kBaseWindows; ++i) {
        u64 d = k.bits(4 * i, 4);
        lookup_storage(tab.t[i], d, x, y);
        fx = fe::from_words(x);
        fy = fe::from_words(y);
        acc = grp::add_mixed_ct_distinct(acc, fx, fy, ct::is_zero_u64(d));
    }
    // The last entry looked up names k's top digit, and the running sum is
    // a partial product: neither outlives the call. Through wipe(): plain
    // stores to dying locals may be dropped.
    const Point result = acc;
    wipe(x, sizeof x);
    wipe(y, sizeof y);
    wipe(&fx, sizeof fx);
    wipe(&fy, sizeof fy);
    wipe(&acc, sizeof acc);
    return result;
}

Point mul(const Point& p, const Scalar& k) noexcept {
    if (p.is_identity()) return Point();  // the point is public
    CtTerm term;
    make_term(p, k, term);
    pack(term);
    return scale_z(ct_strauss(std::span<const CtTerm>(&term, 1)), term.u);
}

Point mul_base_add(const Scalar& a, const Point& p, const Scalar& b) noexcept {
    return grp::add_ct(mul_base(a), mul(p, b));
}

Point lincomb(std::span<const Scalar> scalars, std::span<const Point> points) {
    return lincomb(scalars, points, {});
}

Point lincomb(std::span<const Scalar> scalars, std::span<const Point> points,
              std::span<const LincombTable* const> given) {
    const std::size_t n = std::min(scalars.size(), points.size());
    auto given_of = [&](std::size_t i) { return i < given.size() ? given[i] : nullptr; };
    if (n == 1 && given_of(0) == nullptr) return mul(points[0], scalars[0]);
    std::vector<CtTerm> terms(n);
    std::vector<std::uint8_t> built(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (const LincombTable* t = given_of(i)) {
            split_term(scalars[i], terms[i]);
            terms[i].identity = t->is_identity();
            std::memcpy(terms[i].packed.data(), LincombTableAccess::words(*t),
                        sizeof terms[i].packed);
            continue;
        }
        make_term(points[i], scalars[i], terms[i]);
        built[i] = 1;
    }
    // Terms with the identity as their point contribute nothing. The tables
    // built here are brought onto the curve together (one inversion); given
    // tables are on it already.
    std::vector<CtTerm> kept;
    kept.reserve(n);
    std::vector<std::uint8_t> kept_built;
    for (std::size_t i = 0; i < n; ++i) {
        if (terms[i].identity) continue;
        kept.push_back(std::move(terms[i]));
        kept_built.push_back(built[i]);
    }
    std::vector<AffinePoint*> tables;
    std::vector<FieldElement> us;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept_built[i]) continue;
        tables.push_back(kept[i].table.data());
        us.push_back(kept[i].u);
    }
    tables_to_curve(tables, us, kCtTableSize);
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept_built[i]) pack(kept[i]);
    return ct_strauss(kept);
}

std::vector<LincombTable> LincombTable::build(std::span<const Point> points) {
    std::vector<LincombTable> out(points.size());
    std::vector<CtTable> tables(points.size());
    std::vector<AffinePoint*> pending;
    std::vector<FieldElement> us;
    for (std::size_t i = 0; i < points.size(); ++i) {
        out[i].identity_ = points[i].is_identity();
        if (out[i].identity_) continue;
        us.push_back(odd_multiples_coz(points[i], tables[i].data(), kCtTableSize));
        pending.push_back(tables[i].data());
    }
    tables_to_curve(pending, us, kCtTableSize);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (out[i].identity_) continue;
        PackedCtTable packed;
        for (std::size_t j = 0; j < kCtTableSize; ++j) packed[j] = grp::to_storage(tables[i][j]);
        static_assert(sizeof packed == sizeof out[i].words_);
        std::memcpy(out[i].words_.data(), packed.data(), sizeof packed);
    }
    return out;
}

Point lincomb_small(std::span<const Scalar> scalars, std::span<const Point> points, unsigned bits) {
    const std::size_t n = std::min(scalars.size(), points.size());
    bits = std::clamp(bits, 1u, 256u);
    // The points are public: one shared inversion makes them affine, and an
    // identity among them is left out.
    std::vector<AffinePoint> affine(n);
    Point::batch_to_affine(points.first(n), affine);
    // Bit planes from the top: double, then add every point whose scalar has
    // the plane's bit set. Each addition is made whatever the bit and kept
    // or dropped by a masked selection; the formula is complete, so a point
    // met twice or its negation needs no branch either.
    Point acc;
    for (unsigned b = bits; b-- > 0;) {
        acc = grp::dbl(acc);
        for (std::size_t i = 0; i < n; ++i) {
            if (affine[i].infinity) continue;
            const u64 bit = scalars[i].words()[b / 64] >> (b % 64) & 1;
            acc = grp::add_mixed_ct(acc, affine[i].x, affine[i].y, bit ^ 1);
        }
    }
    return acc;
}

Point mul_var(const Point& p, const Scalar& k) noexcept {
    return strauss_var(std::span<const Scalar>(&k, 1), std::span<const Point>(&p, 1), nullptr);
}

Point mul_base_add_var(const Scalar& a, const Point& p, const Scalar& b) noexcept {
    return strauss_var(std::span<const Scalar>(&b, 1), std::span<const Point>(&p, 1), &a);
}

Point msm_var(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n = std::min(scalars.size(), points.size());
    if (n >= kPippengerThreshold) return pippenger_var(scalars, points);
    return strauss_var(scalars, points, nullptr);
}

// ---- Sums over fixed bases -------------------------------------------------
//
// A scalar k = sum of d_j 2^(c j) with signed digits d_j, so sum k_i P_i =
// sum over (i, j) of d_ij (2^(c j) P_i): every digit of every scalar is one
// entry into a single set of 2^(c-1) buckets over the precomputed points
// 2^(c j) P_i, and one running-sum pass finishes the sum. The windows cover
// 257 bits (scalars are below n < 2^256, and the top digit takes the carry).

namespace {

unsigned fixed_windows(unsigned c) noexcept {
    return (257 + c - 1) / c;
}

// The width for n bases: about n * ceil(257 / c) bucket entries (batched
// affine additions) and 2^(c-1) running-sum steps of two Jacobian additions
// each, weighted as four entries.
unsigned fixed_width(std::size_t n) noexcept {
    unsigned best = 2;
    double best_cost = 0;
    for (unsigned c = 2; c <= 16; ++c) {
        const double cost = static_cast<double>(n) * fixed_windows(c) + 4.0 * (1u << (c - 1));
        if (c == 2 || cost < best_cost) {
            best = c;
            best_cost = cost;
        }
    }
    return best;
}

}  // namespace

FixedBaseMsm::FixedBaseMsm(std::span<const Point> bases)
    : count_(bases.size()), width_(fixed_width(bases.size())), windows_(fixed_windows(width_)) {
    std::vector<Point> jac;
    jac.reserve(count_ * windows_);
    for (const Point& p : bases) {
        Point q = p;
        for (unsigned j = 0; j < windows_; ++j) {
            jac.push_back(q);
            for (unsigned i = 0; i < width_; ++i) q = grp::dbl(q);
        }
    }
    multiples_.resize(jac.size());
    Point::batch_to_affine(jac, multiples_);
}

Point FixedBaseMsm::sum_var(std::span<const Scalar> scalars) const {
    const std::size_t n = std::min(scalars.size(), count_);
    if (n == 0) return Point();
    const std::size_t per_window = std::size_t{1} << (width_ - 1);
    // One entry per (base, window), each in the one window of the buckets.
    const ScratchLease lease;
    SumScratch& s = *lease;
    std::vector<std::uint32_t>& code = s.code;
    code.assign(n * windows_, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (multiples_[i * windows_].infinity) continue;  // an identity base adds nothing
        signed_digits(scalars[i].words(), width_, std::span(code).subspan(i * windows_, windows_),
                      false);
    }
    std::vector<Aff>& sums = s.sums;
    sums.assign(per_window, Aff{});
    fill_buckets(std::span(multiples_).first(n * windows_), code, 1, per_window, sums, s);
    // sum of (b + 1) S_b through the running sums R_b = S_b + ... + S_top.
    Point running, total;
    for (std::size_t b = per_window; b-- > 0;) {
        if (!sums[b].infinity) running = grp::add_mixed_var(running, sums[b].x, sums[b].y);
        total = grp::add_var(total, running);
    }
    return total;
}

namespace {

void add_affine_lists(std::span<const AffinePoint> p, std::span<const AffinePoint> q,
                      std::span<AffinePoint> out, SumScratch& s) {
    if (q.empty()) return;
    const bool one_q = q.size() == 1;
    std::size_t n = std::min(p.size(), out.size());
    if (!one_q) n = std::min(n, q.size());
    std::vector<AddJob>& jobs = s.jobs;
    jobs.clear();
    for (std::size_t i = 0; i < n; ++i) jobs.push_back({&p[i], &q[one_q ? 0 : i], &out[i]});
    batch_add_affine(jobs, s.batch);
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i].infinity) {
            out[i] = AffinePoint{};
            continue;
        }
        fe::normalize_var(fe::L(out[i].x));
        fe::normalize_var(fe::L(out[i].y));
    }
}

}  // namespace

void batch_add_affine(std::span<const AffinePoint> p, std::span<const AffinePoint> q,
                      std::span<AffinePoint> out) {
    const ScratchLease lease;
    add_affine_lists(p, q, out, *lease);
}

std::vector<AffinePoint> batch_multiples_affine(std::span<const AffinePoint> bases,
                                                std::size_t count) {
    const std::size_t n = bases.size();
    std::vector<AffinePoint> out(n * count);
    if (count == 0) return out;
    for (std::size_t a = 0; a < n; ++a) out[a * count] = bases[a];
    // The sums' point lists serve here as the two addends and the sums.
    const ScratchLease lease;
    std::vector<AffinePoint>&p = lease->affine, &q = lease->bases, &sums = lease->level;
    for (std::size_t have = 1; have < count; have *= 2) {
        const std::size_t add = std::min(have, count - have);
        p.clear();
        q.clear();
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t i = 0; i < add; ++i) {
                p.push_back(out[a * count + i]);         // (i + 1)·P
                q.push_back(out[a * count + have - 1]);  // have·P
            }
        }
        sums.resize(p.size());
        add_affine_lists(p, q, sums, *lease);
        for (std::size_t a = 0; a < n; ++a)
            std::copy_n(sums.begin() + static_cast<std::ptrdiff_t>(a * add), add,
                        out.begin() + static_cast<std::ptrdiff_t>(a * count + have));
    }
    return out;
}

#if BREVANT_HAVE_X8
namespace {

// Byte offsets of rows 8g to 8g + 7 of an array of `size`-byte rows, the
// rows past the last (at n - 1) repeating it.
BREVANT_X8 V row_offsets(std::size_t g, std::size_t n, std::size_t size) noexcept {
    const V rows = fe8::add64(fe8::splat(8 * g), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    return _mm512_mullo_epi64(_mm512_maskz_min_epu64(0xFF, rows, fe8::splat(n - 1)),
                              fe8::splat(size));
}

// batch_sum_difference_x eight entries at a time (see batch_add_affine_x8),
// for n entries of p and of q (step 1) or of p and the one q (step 0).
// Declines when some x(p_i) = x(q_i), having written only sum_x. Until the
// backward pass replaces them, entries 8g to 8g + 7 of sum_x hold the
// product of the lanes' denominators before group g (eight elements are
// exactly one F); the last group, when it is not whole, keeps its own.
BREVANT_X8_TARGET bool sum_difference_x_x8(const AffinePoint* p, const AffinePoint* q,
                                           std::size_t step, std::size_t n, FieldElement* sum_x,
                                           FieldElement* difference_x) {
    static_assert(sizeof(FieldElement) * 8 == sizeof(u64) * fe8::F::kWords);
    constexpr std::size_t kX = offsetof(AffinePoint, x), kY = offsetof(AffinePoint, y);
    const std::size_t groups = (n + 7) / 8;
    const fe8::F one_qx = fe8::broadcast(q->x), one_qy = fe8::broadcast(q->y);
    auto* acc = reinterpret_cast<u64*>(sum_x);
    fe8::F last_acc;
    fe8::F run = fe8::one();
    for (std::size_t g = 0; g < groups; ++g) {
        const V rows = row_offsets(g, n, sizeof(AffinePoint));
        const fe8::F px = fe8::gather(reinterpret_cast<const char*>(p) + kX, rows);
        const fe8::F qx =
            step == 0 ? one_qx : fe8::gather(reinterpret_cast<const char*>(q) + kX, rows);
        if (8 * g + 8 <= n)
            fe8::store(acc + g * fe8::F::kWords, run);
        else
            last_acc = run;
        run = fe8::mul(run, fe8::sub(qx, px));
    }
    fe8::F inv;
    if (!fe8::inverse_lanes_var(run, inv)) return false;
    for (std::size_t g = groups; g-- > 0;) {
        const V rows = row_offsets(g, n, sizeof(AffinePoint));
        const fe8::F px = fe8::gather(reinterpret_cast<const char*>(p) + kX, rows);
        const fe8::F py = fe8::gather(reinterpret_cast<const char*>(p) + kY, rows);
        const fe8::F qx =
            step == 0 ? one_qx : fe8::gather(reinterpret_cast<const char*>(q) + kX, rows);
        const fe8::F qy =
            step == 0 ? one_qy : fe8::gather(reinterpret_cast<const char*>(q) + kY, rows);
        const bool whole = 8 * g + 8 <= n;
        const fe8::F d_inv = fe8::mul(inv, whole ? fe8::load(acc + g * fe8::F::kWords) : last_acc);
        inv = fe8::mul(inv, fe8::sub(qx, px));
        // As below: the slopes of p + q and p - q.
        const fe8::F plus = fe8::mul(fe8::sub(qy, py), d_inv);
        const fe8::F minus = fe8::mul(fe8::add(qy, py), d_inv);
        const std::size_t live = std::min<std::size_t>(8, n - 8 * g);
        const __mmask8 mask = static_cast<__mmask8>((1u << live) - 1);
        const V out = row_offsets(g, n, sizeof(FieldElement));
        fe8::scatter(sum_x, out, fe8::sub2(fe8::sqr(plus), px, qx), mask);
        fe8::scatter(difference_x, out, fe8::sub2(fe8::sqr(minus), px, qx), mask);
    }
    for (std::size_t i = 0; i < n; ++i) {
        fe::normalize_var(fe::L(sum_x[i]));
        fe::normalize_var(fe::L(difference_x[i]));
    }
    return true;
}

}  // namespace
#endif  // BREVANT_HAVE_X8

void batch_sum_difference_x(std::span<const AffinePoint> p, std::span<const AffinePoint> q,
                            std::span<FieldElement> sum_x, std::span<FieldElement> difference_x,
                            std::span<std::uint8_t> same_x) {
    if (q.empty()) return;
    const std::size_t step = q.size() == 1 ? 0 : 1;
    std::size_t n = std::min({p.size(), sum_x.size(), difference_x.size(), same_x.size()});
    if (step != 0) n = std::min(n, q.size());
    if (n == 0) return;
#if BREVANT_HAVE_X8
    if (n >= kX8MinJobs && fe8::use_x8() &&
        sum_difference_x_x8(p.data(), q.data(), step, n, sum_x.data(), difference_x.data())) {
        std::fill(same_x.begin(), same_x.begin() + static_cast<std::ptrdiff_t>(n), 0);
        return;
    }
#endif
    // Both sums have the denominator x(q_i) - x(p_i). sum_x[i] holds, until
    // the backward pass replaces it, the product of the denominators before
    // entry i in its chain (even and odd entries form two chains, so that
    // two multiplications are always in flight). A zero denominator
    // (x(p_i) = x(q_i)) zeroes its chain's product: only then is every entry
    // compared, and those entries count as one.
    FieldElement run[2] = {FieldElement::one(), FieldElement::one()};
    for (std::size_t i = 0; i < n; ++i) {
        sum_x[i] = run[i & 1];
        run[i & 1] = fe::mul(run[i & 1], fe::sub_raw(q[i * step].x, p[i].x));
    }
    std::fill(same_x.begin(), same_x.begin() + static_cast<std::ptrdiff_t>(n), 0);
    if (fe::is_zero(run[0]) | fe::is_zero(run[1])) {
        run[0] = run[1] = FieldElement::one();
        for (std::size_t i = 0; i < n; ++i) {
            sum_x[i] = run[i & 1];
            const FieldElement d = fe::sub(q[i * step].x, p[i].x);
            if (fe::is_zero(d)) {
                same_x[i] = 1;
                continue;
            }
            run[i & 1] = fe::mul(run[i & 1], d);
        }
    }
    const FieldElement both = fe::inverse_var(fe::mul(run[0], run[1]));
    FieldElement inv[2] = {fe::mul(both, run[1]), fe::mul(both, run[0])};
    for (std::size_t i = n; i-- > 0;) {
        if (same_x[i]) continue;
        const AffinePoint& qi = q[i * step];
        FieldElement& chain = inv[i & 1];
        const FieldElement d_inv = fe::mul(chain, sum_x[i]);
        chain = fe::mul(chain, fe::sub_raw(qi.x, p[i].x));
        // The slopes of p + q and p - q; x3 = slope^2 - x(p) - x(q) takes
        // the square, so the sign of the second slope does not matter.
        const FieldElement plus = fe::mul(fe::sub_raw(qi.y, p[i].y), d_inv);
        const FieldElement minus = fe::mul(fe::add_raw(qi.y, p[i].y), d_inv);
        sum_x[i] = fe::sub(fe::sub_raw(fe::sqr(plus), p[i].x), qi.x);
        difference_x[i] = fe::sub(fe::sub_raw(fe::sqr(minus), p[i].x), qi.x);
        fe::normalize_var(fe::L(sum_x[i]));
        fe::normalize_var(fe::L(difference_x[i]));
    }
}

void wnaf(const Scalar& k, unsigned width, std::span<int, 257> digits_out) noexcept {
    width = std::clamp(width, 2u, 24u);
    std::fill(digits_out.begin(), digits_out.end(), 0);
    const std::uint32_t half = 1u << (width - 1);
    const u64* words = k.words();  // a public scalar: read directly
    std::uint32_t carry = 0;
    unsigned pos = 0;
    while (pos < 257) {
        std::uint32_t window = carry + bits_var(words, pos, width);
        if ((window & 1) == 0) {
            // Skip the run of zero bits (a carry only moves up through ones).
            const std::uint32_t ahead = bits_var(words, pos, 32) + carry;
            pos += ahead == 0 ? 32 : static_cast<unsigned>(__builtin_ctz(ahead));
            continue;
        }
        if (window < half) {
            digits_out[pos] = static_cast<int>(window);
            carry = 0;
        } else {
            digits_out[pos] = static_cast<int>(window) - static_cast<int>(2 * half);
            carry = 1;
        }
        pos += width;
    }
}

}  // namespace crypto::secp256k1
