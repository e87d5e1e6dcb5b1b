// Scalar multiplication: constant-time fixed-base, variable-base and linear
// combinations for secret scalars; wNAF (Strauss) and bucket (Pippenger)
// methods for public ones.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "secp256k1/group_impl.hpp"

namespace crypto::secp256k1 {

using fe::u64;
using grp::Storage;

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
            for (int d = 0; d < kBaseEntries; ++d) tab->t[i][d] = grp::to_storage(aff[i * kBaseEntries + d]);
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

// ---- Constant-time variable base ------------------------------------------

// 0*P .. 15*P in Jacobian form; built with complete additions so that any P
// (the identity included) is fine.
void build_window_table(const Point& p, Point t[16]) noexcept {
    t[0] = Point();
    t[1] = p;
    t[2] = grp::dbl(p);
    for (int j = 3; j < 16; ++j) t[j] = grp::add_ct(t[j - 1], p);
}

Point lookup_point(const Point t[16], u64 index) noexcept {
    Point r = t[0];
    for (u64 j = 1; j < 16; ++j) grp::cmov(r, t[j], ct::mask_from_bit(ct::eq_u64(index, j)));
    return r;
}

// ---- Variable time ---------------------------------------------------------

constexpr unsigned kWnafWidth = 5;          // odd multiples 1P..15P per point
constexpr unsigned kBaseWnafWidth = 12;     // odd multiples 1G..2047G
constexpr std::size_t kBaseWnafSize = std::size_t{1} << (kBaseWnafWidth - 2);

const std::vector<AffinePoint>& base_wnaf_table() {
    static const std::vector<AffinePoint> table = [] {
        std::vector<Point> pts(kBaseWnafSize);
        Point g = Point::generator();
        Point g2 = grp::dbl(g);
        pts[0] = g;
        for (std::size_t i = 1; i < kBaseWnafSize; ++i) pts[i] = grp::add_var(pts[i - 1], g2);
        std::vector<AffinePoint> aff(kBaseWnafSize);
        Point::batch_to_affine(pts, aff);
        return aff;
    }();
    return table;
}

// Odd multiples P, 3P, ..., (2^(w-1) - 1)P.
void odd_multiples(const Point& p, Point* out, std::size_t count) noexcept {
    out[0] = p;
    if (count == 1) return;
    Point p2 = grp::dbl(p);
    for (std::size_t i = 1; i < count; ++i) out[i] = grp::add_var(out[i - 1], p2);
}

struct WnafTerm {
    std::array<int, 257> digits;
    std::vector<Point> table;  // odd multiples
};

// Strauss: one shared chain of doublings, each point adding its wNAF digits.
// base_scalar, when given, adds base_scalar * G through the precomputed table.
Point strauss_var(std::span<const Scalar> scalars, std::span<const Point> points, const Scalar* base_scalar) {
    const std::size_t n = std::min(scalars.size(), points.size());
    std::vector<WnafTerm> terms;
    terms.reserve(n);
    int top = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (scalars[i].is_zero() || points[i].is_identity()) continue;
        WnafTerm& t = terms.emplace_back();
        wnaf(scalars[i], kWnafWidth, t.digits);
        t.table.resize(std::size_t{1} << (kWnafWidth - 2));
        odd_multiples(points[i], t.table.data(), t.table.size());
        for (int j = 256; j > top; --j)
            if (t.digits[j] != 0) {
                top = j;
                break;
            }
    }
    std::array<int, 257> base_digits{};
    const std::vector<AffinePoint>* btab = nullptr;
    if (base_scalar != nullptr && !base_scalar->is_zero()) {
        wnaf(*base_scalar, kBaseWnafWidth, base_digits);
        btab = &base_wnaf_table();
        for (int j = 256; j > top; --j)
            if (base_digits[j] != 0) {
                top = j;
                break;
            }
    }
    Point acc;
    for (int j = top; j >= 0; --j) {
        acc = grp::dbl(acc);
        for (const WnafTerm& t : terms) {
            int d = t.digits[j];
            if (d > 0) acc = grp::add_var(acc, t.table[d / 2]);
            else if (d < 0) acc = grp::add_var(acc, grp::negate(t.table[-d / 2]));
        }
        if (btab != nullptr) {
            int d = base_digits[j];
            if (d > 0) {
                const AffinePoint& a = (*btab)[d / 2];
                acc = grp::add_mixed_var(acc, a.x, a.y);
            } else if (d < 0) {
                const AffinePoint& a = (*btab)[-d / 2];
                acc = grp::add_mixed_var(acc, a.x, fe::negate(a.y));
            }
        }
    }
    return acc;
}

// Pippenger's bucket method with unsigned c-bit windows.
Point pippenger_var(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n0 = std::min(scalars.size(), points.size());
    std::vector<Point> kept_points;
    std::vector<const Scalar*> kept_scalars;
    kept_points.reserve(n0);
    kept_scalars.reserve(n0);
    for (std::size_t i = 0; i < n0; ++i) {
        if (scalars[i].is_zero() || points[i].is_identity()) continue;
        kept_points.push_back(points[i]);
        kept_scalars.push_back(&scalars[i]);
    }
    const std::size_t n = kept_points.size();
    if (n == 0) return Point();
    std::vector<AffinePoint> aff(n);
    Point::batch_to_affine(kept_points, aff);

    unsigned log2n = 0;
    while ((std::size_t{1} << (log2n + 1)) <= n) ++log2n;
    const unsigned c = std::clamp<unsigned>(log2n > 2 ? log2n - 2 : 2, 2, 16);
    const unsigned windows = (256 + c - 1) / c;
    std::vector<Point> buckets((std::size_t{1} << c) - 1);
    Point total;
    for (unsigned w = windows; w-- > 0;) {
        for (unsigned i = 0; i < c; ++i) total = grp::dbl(total);
        std::fill(buckets.begin(), buckets.end(), Point());
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t d = kept_scalars[i]->bits(w * c, c);
            if (d != 0) buckets[d - 1] = grp::add_mixed_var(buckets[d - 1], aff[i].x, aff[i].y);
        }
        Point running;
        Point sum;
        for (std::size_t b = buckets.size(); b-- > 0;) {
            running = grp::add_var(running, buckets[b]);
            sum = grp::add_var(sum, running);
        }
        total = grp::add_var(total, sum);
    }
    return total;
}

constexpr std::size_t kPippengerThreshold = 128;

}  // namespace

Point mul_base(const Scalar& k) noexcept {
    const BaseTable& tab = base_table();
    Point acc;
    u64 x[4], y[4];
    for (int i = 0; i < kBaseWindows; ++i) {
        u64 d = k.bits(4 * i, 4);
        lookup_storage(tab.t[i], d, x, y);
        FieldElement fx = fe::from_words(x), fy = fe::from_words(y);
        acc = grp::add_mixed_ct_distinct(acc, fx, fy, ct::is_zero_u64(d));
    }
    for (int k2 = 0; k2 < 4; ++k2) x[k2] = y[k2] = 0;
    return acc;
}

Point mul(const Point& p, const Scalar& k) noexcept {
    // Left to right over 4-bit windows. Before adding digit d_i the running
    // sum is m * P with m a multiple of 16 and m + d_i <= k < n, so m = d_i
    // or m + d_i = 0 (mod n) only when both are zero: the additions meet only
    // identities (and P of order n, or P the identity, is all there is on
    // this curve).
    Point t[16];
    build_window_table(p, t);
    Point acc = lookup_point(t, k.bits(252, 4));
    for (int i = 62; i >= 0; --i) {
        acc = grp::dbl(grp::dbl(grp::dbl(grp::dbl(acc))));
        acc = grp::add_ct_distinct(acc, lookup_point(t, k.bits(4 * i, 4)));
    }
    return acc;
}

Point mul_base_add(const Scalar& a, const Point& p, const Scalar& b) noexcept {
    return grp::add_ct(mul_base(a), mul(p, b));
}

Point lincomb(std::span<const Scalar> scalars, std::span<const Point> points) {
    const std::size_t n = std::min(scalars.size(), points.size());
    if (n == 0) return Point();
    if (n == 1) return mul(points[0], scalars[0]);
    // Strauss with 4-bit windows: shared doublings, one table per term, and
    // complete additions because terms may coincide.
    std::vector<std::array<Point, 16>> tables(n);
    for (std::size_t i = 0; i < n; ++i) build_window_table(points[i], tables[i].data());
    Point acc;
    for (int w = 63; w >= 0; --w) {
        if (w != 63) acc = grp::dbl(grp::dbl(grp::dbl(grp::dbl(acc))));
        for (std::size_t i = 0; i < n; ++i)
            acc = grp::add_ct(acc, lookup_point(tables[i].data(), scalars[i].bits(4 * w, 4)));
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

void wnaf(const Scalar& k, unsigned width, std::span<int, 257> digits_out) noexcept {
    width = std::clamp(width, 2u, 31u);
    std::fill(digits_out.begin(), digits_out.end(), 0);
    const std::uint32_t half = 1u << (width - 1);
    std::uint32_t carry = 0;
    unsigned pos = 0;
    while (pos < 257) {
        std::uint32_t window = carry + k.bits(pos, width);
        if ((window & 1) == 0) {
            ++pos;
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
