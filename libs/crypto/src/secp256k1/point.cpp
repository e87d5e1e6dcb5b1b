/*
 * Converts secp256k1 points between byte encodings, affine (x, y) and the Jacobian (X, Y, Z) used
 * for arithmetic, where x = X/Z^2, y = Y/Z^3 and Z = 0 marks the identity. Decoders prove that a
 * point is on the curve either by testing the equation or by finding a square root for y. Encoders
 * first go to affine, which costs a field inversion. Group operations are handed to grp, and the
 * _var variants are the variable-time route, fit for public values only.
 */
#include <cstring>
#include <vector>

#include "secp256k1/group_impl.hpp"

namespace crypto::secp256k1 {

using fe::u64;

namespace {

// 1 when (x, y) satisfies y^2 = x^3 + 7.
u64 on_curve(const FieldElement& x, const FieldElement& y) noexcept {
    FieldElement rhs = fe::add(fe::mul(fe::sqr(x), x), grp::b7());
    return fe::equal(fe::sqr(y), rhs);
}

// zinv must be the inverse of p's Z. Taking it as an argument lets the constant-time,
// variable-time and batch conversions share this step. With Z = 2 a point is held as (4x, 8y, 2),
// and zinv = 1/2 gives back 4x/4 and 8y/8.
AffinePoint affine_from_zinv(const Point& p, const FieldElement& zinv) noexcept {
    FieldElement zinv2 = fe::sqr(zinv);
    AffinePoint a;
    a.x = fe::normalized(fe::mul(p.jx(), zinv2));
    // Normalized because has_even_y reads the parity straight from the lowest limb.
    a.y = fe::normalized(fe::mul(p.jy(), fe::mul(zinv2, zinv)));
    a.infinity = grp::is_identity(p) != 0;
    // The identity comes out as (0, 0): its Z inverse is 0.
    return a;
}

}  // namespace

bool AffinePoint::operator==(const AffinePoint& o) const noexcept {
    // Two identities are equal whatever their coordinates hold.
    if (infinity || o.infinity) return infinity == o.infinity;
    return x == o.x && y == o.y;
}

Point::Point() noexcept
    : x_(FieldElement::zero()), y_(FieldElement::one()), z_(FieldElement::zero()) {}

const Point& Point::generator() noexcept {
    // Five 52-bit limbs, least significant first, the top one holding the remaining 48 bits.
    static const Point g(fe::make(0x2815b16f81798ULL, 0xdb2dce28d959fULL, 0xe870b07029bfcULL,
                                  0xbbac55a06295cULL, 0x79be667ef9dcULL),
                         fe::make(0x7d08ffb10d4b8ULL, 0x48a68554199c4ULL, 0xe1108a8fd17b4ULL,
                                  0xc4655da4fbfc0ULL, 0x483ada7726a3ULL),
                         FieldElement::one());
    return g;
}

std::optional<Point> Point::from_affine(const FieldElement& x, const FieldElement& y) noexcept {
    if (!on_curve(x, y)) return std::nullopt;
    return Point(fe::normalized(x), fe::normalized(y), FieldElement::one());
}

// Unlike the overload above, this one does not test the curve equation, so the caller must pass a
// point already known to be on it.
Point Point::from_affine(const AffinePoint& a) noexcept {
    Point r(a.x, a.y, FieldElement::one());
    grp::cmov(r, Point(), ct::mask_from_bit(a.infinity ? 1 : 0));
    return r;
}

std::optional<Point> Point::from_sec1(ByteView bytes) noexcept {
    if (bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03)) {
        auto x = FieldElement::from_bytes(bytes.subspan(1, 32));
        if (!x) return std::nullopt;
        auto p = lift_x(*x);
        if (!p) return std::nullopt;
        // lift_x returns the even y, which is prefix 02; prefix 03 asks for the other root.
        return bytes[0] == 0x03 ? p->negate() : *p;
    }
    if (bytes.size() == 65 && bytes[0] == 0x04) {
        auto x = FieldElement::from_bytes(bytes.subspan(1, 32));
        auto y = FieldElement::from_bytes(bytes.subspan(33, 32));
        if (!x || !y) return std::nullopt;
        // Here y comes from the input instead of a square root, so the equation has to be checked.
        return from_affine(*x, *y);
    }
    return std::nullopt;
}

std::optional<Point> Point::from_compact(ByteView bytes) noexcept {
    if (bytes.size() != 33 || bytes[0] != 0x05) return std::nullopt;
    auto x = FieldElement::from_bytes(bytes.subspan(1, 32));
    if (!x) return std::nullopt;
    auto p = lift_x(*x);
    if (!p) return std::nullopt;
    // lift_x gives the even y (z = 1, so y_ is affine). The encoding is
    // public, so comparing the two candidates byte by byte may branch.
    const ByteArray<32> even = fe::normalized(p->y_).to_bytes();
    const ByteArray<32> odd = fe::normalized(fe::negate(p->y_)).to_bytes();
    // The smaller encoding wins, not the even one: were the even y equal to p - 1, the odd one
    // would be 1 and be chosen.
    return odd < even ? p->negate() : *p;
}

std::optional<Point> Point::lift_x(const ByteArray<32>& x) noexcept {
    auto fx = FieldElement::from_bytes(x);
    if (!fx) return std::nullopt;
    return lift_x(*fx);
}

std::optional<Point> Point::lift_x(const FieldElement& x) noexcept {
    FieldElement c = fe::add(fe::mul(fe::sqr(x), x), grp::b7());
    auto y = c.sqrt();
    if (!y) return std::nullopt;
    // p is odd, so y and p - y have opposite parity and exactly one is even: a root of 3 becomes p
    // - 3.
    FieldElement ys = FieldElement::select(*y, fe::negate(*y), y->is_odd() ? 1 : 0);
    return Point(fe::normalized(x), fe::normalized(ys), FieldElement::one());
}

bool Point::is_identity() const noexcept {
    return grp::is_identity(*this) != 0;
}

AffinePoint Point::to_affine() const noexcept {
    return affine_from_zinv(*this, fe::inverse(z_));
}

AffinePoint Point::to_affine_var() const noexcept {
    if (is_identity()) return AffinePoint{};
    return affine_from_zinv(*this, fe::inverse_var(z_));
}

void Point::batch_to_affine(std::span<const Point> in, std::span<AffinePoint> out) {
    // Only the shorter length is converted; with 5 inputs and room for 3, the last two inputs are
    // ignored.
    const std::size_t n = std::min(in.size(), out.size());
    std::vector<FieldElement> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = in[i].z_;
    FieldElement::batch_inverse(z, false);
    for (std::size_t i = 0; i < n; ++i) out[i] = affine_from_zinv(in[i], z[i]);
}

std::optional<ByteArray<33>> AffinePoint::to_compressed() const noexcept {
    // The identity has no encoding here, so callers must handle an empty result.
    if (infinity) return std::nullopt;
    ByteArray<33> out{};
    out[0] = static_cast<std::uint8_t>(0x02 | (fe::L(fe::normalized(y))[0] & 1));
    auto xb = x.to_bytes();
    std::memcpy(out.data() + 1, xb.data(), 32);
    return out;
}

std::optional<ByteArray<33>> Point::to_compressed() const noexcept {
    return to_affine().to_compressed();
}

std::optional<ByteArray<33>> Point::to_compressed_var() const noexcept {
    return to_affine_var().to_compressed();
}

std::optional<ByteArray<65>> Point::to_uncompressed() const noexcept {
    AffinePoint a = to_affine();
    if (a.infinity) return std::nullopt;
    ByteArray<65> out{};
    out[0] = 0x04;
    auto xb = a.x.to_bytes();
    auto yb = a.y.to_bytes();
    std::memcpy(out.data() + 1, xb.data(), 32);
    std::memcpy(out.data() + 33, yb.data(), 32);
    return out;
}

// The identity yields 32 zero bytes rather than an error, so test is_identity first where that
// matters.
ByteArray<32> Point::x_only() const noexcept {
    return to_affine().x.to_bytes();
}

bool Point::has_even_y() const noexcept {
    AffinePoint a = to_affine();
    // False for the identity too, so false alone does not mean that y is odd.
    return !a.infinity && (fe::L(a.y)[0] & 1) == 0;
}

ByteArray<32> Point::x_only_var() const noexcept {
    return to_affine_var().x.to_bytes();
}

bool Point::has_even_y_var() const noexcept {
    AffinePoint a = to_affine_var();
    return !a.infinity && (fe::L(a.y)[0] & 1) == 0;
}

Point Point::operator+(const Point& o) const noexcept {
    return grp::add_ct(*this, o);
}

Point Point::add_affine(const AffinePoint& o) const noexcept {
    return grp::add_mixed_ct(*this, o.x, o.y, o.infinity ? 1 : 0);
}

Point Point::add_var(const Point& o) const noexcept {
    return grp::add_var(*this, o);
}

Point Point::add_affine_var(const AffinePoint& o) const noexcept {
    // The mixed addition takes no infinity flag, so the identity must be handled before it.
    if (o.infinity) return *this;
    return grp::add_mixed_var(*this, o.x, o.y);
}

Point Point::dbl() const noexcept {
    return grp::dbl(*this);
}

Point Point::negate() const noexcept {
    return grp::negate(*this);
}

// Compares X1 Z2^2 with X2 Z1^2 and Y1 Z2^3 with Y2 Z1^3, which needs no inversion. (x, y, 1) and
// (4x, 8y, 2) match: 4x = 4x and 8y = 8y.
bool Point::operator==(const Point& o) const noexcept {
    FieldElement z1z1 = fe::sqr(z_);
    FieldElement z2z2 = fe::sqr(o.z_);
    u64 xs = fe::equal(fe::mul(x_, z2z2), fe::mul(o.x_, z1z1));
    u64 ys = fe::equal(fe::mul(fe::mul(y_, o.z_), z2z2), fe::mul(fe::mul(o.y_, z_), z1z1));
    u64 i1 = grp::is_identity(*this), i2 = grp::is_identity(o);
    // The products decide only when neither point is the identity. An identity held as (0, 0, 0)
    // would make both products agree with any point, so exactly one identity must force false.
    return ((i1 & i2) | (((i1 | i2) ^ 1) & xs & ys)) != 0;
}

// flag must be 0 or 1: 0 gives a, 1 gives b.
Point Point::select(const Point& a, const Point& b, std::uint64_t flag) noexcept {
    Point r = a;
    grp::cmov(r, b, ct::mask_from_bit(flag));
    return r;
}

}  // namespace crypto::secp256k1
