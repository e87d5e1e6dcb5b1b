// Points of secp256k1 (y^2 = x^3 + 7) in Jacobian coordinates, with the
// identity as an ordinary value. Addition uses complete formulas or handles
// the exceptional cases (P + P, P + (-P), identity) without secret branches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/field.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace crypto::secp256k1 {

struct AffinePoint {
    FieldElement x;
    FieldElement y;
    bool infinity = true;

    // SEC1 compressed; none for the identity.
    std::optional<ByteArray<33>> to_compressed() const noexcept;
    bool operator==(const AffinePoint& o) const noexcept;
};

class Point {
public:
    Point() noexcept;  // the identity
    static Point identity() noexcept { return Point(); }
    static const Point& generator() noexcept;
    // Refuses coordinates that are not on the curve.
    static std::optional<Point> from_affine(const FieldElement& x, const FieldElement& y) noexcept;
    static Point from_affine(const AffinePoint& a) noexcept;  // trusted input
    // SEC1 compressed (0x02/0x03, 33 bytes) or uncompressed (0x04, 65 bytes).
    // Refuses the identity, other prefixes, x >= p and points off the curve.
    static std::optional<Point> from_sec1(ByteView bytes) noexcept;
    // The compact form: 33 bytes, 0x05 then x. Of the two points with that x
    // it names the one whose y is the smaller of y and p - y. Refuses any
    // other prefix or length, x >= p and an x that is not on the curve.
    static std::optional<Point> from_compact(ByteView bytes) noexcept;
    // The point with this x and even y (BIP-340 lift_x); none if x >= p or
    // x is not on the curve.
    static std::optional<Point> lift_x(const ByteArray<32>& x) noexcept;
    static std::optional<Point> lift_x(const FieldElement& x) noexcept;

    bool is_identity() const noexcept;
    AffinePoint to_affine() const noexcept;  // constant-time inversion
    AffinePoint to_affine_var() const noexcept;
    // Normalises many points with one inversion (the first min(in, out) of
    // them). The inversion is the variable-time one: for public points only.
    static void batch_to_affine(std::span<const Point> in, std::span<AffinePoint> out);

    // Encodings of a point that is not the identity; std::nullopt for the identity.
    std::optional<ByteArray<33>> to_compressed() const noexcept;
    std::optional<ByteArray<65>> to_uncompressed() const noexcept;
    // x-coordinate (32 bytes, big-endian) and the parity of y. Identity: zeros / false.
    ByteArray<32> x_only() const noexcept;
    bool has_even_y() const noexcept;
    // The same with the variable-time inversion, several times faster: for
    // points public by design (keys, commitments, verifying shares, a
    // signature's R), never for a point that is secret.
    std::optional<ByteArray<33>> to_compressed_var() const noexcept;
    ByteArray<32> x_only_var() const noexcept;
    bool has_even_y_var() const noexcept;

    Point operator+(const Point& o) const noexcept;
    Point operator-(const Point& o) const noexcept { return *this + o.negate(); }
    Point& operator+=(const Point& o) noexcept { return *this = *this + o; }
    Point add_affine(const AffinePoint& o) const noexcept;  // mixed addition
    // Variable-time sums for public points (tables, verification): faster,
    // but their timing shows which case (identity, P = Q, P = -Q) occurred.
    Point add_var(const Point& o) const noexcept;
    Point add_affine_var(const AffinePoint& o) const noexcept;
    Point dbl() const noexcept;
    Point negate() const noexcept;
    Point operator-() const noexcept { return negate(); }
    bool operator==(const Point& o) const noexcept;

    static Point select(const Point& a, const Point& b, std::uint64_t flag) noexcept;  // b if flag

    const FieldElement& jx() const noexcept { return x_; }
    const FieldElement& jy() const noexcept { return y_; }
    const FieldElement& jz() const noexcept { return z_; }

private:
    Point(const FieldElement& x, const FieldElement& y, const FieldElement& z) noexcept
        : x_(x), y_(y), z_(z) {}
    friend struct PointAccess;
    FieldElement x_, y_, z_;  // the identity has z = 0
};

// ---- Multiplication -------------------------------------------------------
// Constant-time: no branch and no memory index depends on a scalar.

// k * G with precomputed tables.
Point mul_base(const Scalar& k) noexcept;
// k * P.
Point mul(const Point& p, const Scalar& k) noexcept;
// a * G + b * P.
Point mul_base_add(const Scalar& a, const Point& p, const Scalar& b) noexcept;
// sum of k_i * P_i; entries past the shorter of the two lists are ignored.
Point lincomb(std::span<const Scalar> scalars, std::span<const Point> points);

// The table lincomb multiplies a point through: its odd multiples P, 3P, ...,
// 31P in affine form. For a public point that is summed again and again (a
// fixed generator) it can be built once and handed in, which spares lincomb
// about a fifth of its work per term.
class LincombTable {
public:
    LincombTable() = default;  // the table of the identity
    // The tables of many points with one shared inversion, in order.
    static std::vector<LincombTable> build(std::span<const Point> points);
    bool is_identity() const noexcept { return identity_; }

private:
    friend struct LincombTableAccess;
    std::array<std::uint64_t, 16 * 8> words_{};  // 16 entries of x and y, four words each
    bool identity_ = true;
};

// lincomb(scalars, points) with tables[i], where present and not null, taken
// as the table of points[i]: it must be the table built from that very point.
// The result and the constant-time behaviour are those of lincomb.
Point lincomb(std::span<const Scalar> scalars, std::span<const Point> points,
              std::span<const LincombTable* const> tables);

// The same sum for scalars below 2^bits (1 <= bits <= 256; the caller
// vouches for the bound, larger scalars give a wrong sum), in time that
// depends on bits and the number of points only: bits doublings and
// bits * n complete additions. For many small scalars (digits, counts) it is
// several times faster than lincomb.
Point lincomb_small(std::span<const Scalar> scalars, std::span<const Point> points, unsigned bits);

// Variable-time, for public scalars only (verification, public commitments).
Point mul_var(const Point& p, const Scalar& k) noexcept;
// a * G + b * P.
Point mul_base_add_var(const Scalar& a, const Point& p, const Scalar& b) noexcept;
// sum of k_i * P_i (shorter list wins); Strauss with wNAF below 16 terms,
// from 16 on a bucket method (endomorphism halves, signed digits, affine
// buckets summed in batches that share one inversion).
Point msm_var(std::span<const Scalar> scalars, std::span<const Point> points);
// Variable-time sums over fixed public bases that are summed again and again
// (a proof system's generators), for public scalars only. The multiples
// 2^(c j) * P of every base P, one per c-bit window j of a scalar, are
// formed once in affine form, so a sum only sorts the scalars' signed digits
// into one set of buckets: no doublings, no tables built per call and one
// bucket reduction for all windows. Immutable once built, so one instance can
// serve every thread.
class FixedBaseMsm {
public:
    FixedBaseMsm() = default;  // no bases
    explicit FixedBaseMsm(std::span<const Point> bases);
    std::size_t size() const noexcept { return count_; }
    // sum of scalars[i] * bases[i] over the first min(scalars.size(), size()).
    Point sum_var(std::span<const Scalar> scalars) const;

private:
    std::vector<AffinePoint> multiples_;  // entry i * windows_ + j: 2^(width_ j) * base i
    std::size_t count_ = 0;
    unsigned width_ = 0;
    unsigned windows_ = 0;
};

// ---- Batched affine sums (variable time, public points only) ---------------
// Each call inverts the denominators of all its sums with one field
// inversion (Montgomery's trick), so that an affine sum costs about six
// multiplications instead of the eleven of a Jacobian one. The results are
// affine, with normalised coordinates.

// out[i] = p[i] + q[i] over the shortest of the three lists, or p[i] + q[0]
// for every p[i] when q holds a single point. Identities, doublings
// (p[i] = q[i]) and cancellations (p[i] = -q[i], giving the identity) are
// handled. out may be p itself, never q.
void batch_add_affine(std::span<const AffinePoint> p, std::span<const AffinePoint> q,
                      std::span<AffinePoint> out);

// k·P for k = 1..count of every base point, entry a·count + k - 1 for base
// a. The multiples known so far are added to the largest of them, doubling
// their number per batch, so the whole list takes log2(count) batches.
std::vector<AffinePoint> batch_multiples_affine(std::span<const AffinePoint> bases,
                                                std::size_t count);

// x(p[i] + q[i]) into sum_x[i] and x(p[i] - q[i]) into difference_x[i],
// normalised, over the shortest of the lists (q[0] for every i when q holds
// a single point); no point may be the identity. The two sums share their
// denominator. Where x(p[i]) = x(q[i]), that is p[i] = q[i] or p[i] = -q[i]
// and one of the two sums is the identity, neither is formed: same_x[i] is
// 1 there (both outputs of the entry meaningless) and 0 elsewhere.
void batch_sum_difference_x(std::span<const AffinePoint> p, std::span<const AffinePoint> q,
                            std::span<FieldElement> sum_x, std::span<FieldElement> difference_x,
                            std::span<std::uint8_t> same_x);

// Width-w non-adjacent form of a scalar, least significant digit first, 257
// digits, each 0 or odd and below 2^(w-1) in absolute value (2 <= w <= 24).
void wnaf(const Scalar& k, unsigned width, std::span<int, 257> digits_out) noexcept;

}  // namespace crypto::secp256k1
