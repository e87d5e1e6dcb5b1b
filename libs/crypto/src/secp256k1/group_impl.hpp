// Jacobian point formulas for y^2 = x^3 + 7, shared by the point and
// multiplication sources. A Jacobian (X, Y, Z) stands for (X/Z^2, Y/Z^3);
// Z = 0 is the identity.
#pragma once

#include "crypto/secp256k1/point.hpp"
#include "secp256k1/field_impl.hpp"

namespace crypto::secp256k1 {

struct PointAccess {
    static Point make(const FieldElement& x, const FieldElement& y,
                      const FieldElement& z) noexcept {
        return Point(x, y, z);
    }
    static FieldElement& x(Point& p) noexcept { return p.x_; }
    static FieldElement& y(Point& p) noexcept { return p.y_; }
    static FieldElement& z(Point& p) noexcept { return p.z_; }
};

namespace grp {

using fe::u64;

// An affine point in four 64-bit words per coordinate: the compact form of
// the precomputed tables (scanned whole by the constant-time lookups).
struct Storage {
    u64 x[4];
    u64 y[4];
};

inline void to_words(const FieldElement& a, u64 w[4]) noexcept {
    FieldElement t = fe::normalized(a);
    const u64* n = fe::L(t);
    w[0] = n[0] | n[1] << 52;
    w[1] = n[1] >> 12 | n[2] << 40;
    w[2] = n[2] >> 24 | n[3] << 28;
    w[3] = n[3] >> 36 | n[4] << 16;
}

inline Storage to_storage(const AffinePoint& a) noexcept {
    Storage s;
    to_words(a.x, s.x);
    to_words(a.y, s.y);
    return s;
}

inline FieldElement b7() noexcept {
    return FieldElement::from_u64(7);
}

// 2P; the identity stays the identity (its Z stays 0) and no point of the
// curve has y = 0, so no case needs special handling. With A = X^2,
// B = Y^2, C = B^2, D = 2 ((X + B)^2 - A - C) = 4 X Y^2 and E = 3A:
// X3 = E^2 - 2D, Y3 = E (D - X3) - 8C, Z3 = 2 Y Z (two multiplications and
// five squarings). The sums and differences stay unreduced where they only
// feed a multiplication.
//
// P itself with the Z of 2P, Z3 = Z * 2Y, is (X (2Y)^2, Y (2Y)^3) = (D, 8C),
// which the doubling computes anyway: handed back through x1 and y1 for the
// co-Z sums below.
BREVANT_FE_INLINE Point dbl_coz(const Point& p, FieldElement& x1, FieldElement& y1) noexcept {
    const FieldElement& X = p.jx();
    const FieldElement& Y = p.jy();
    const FieldElement& Z = p.jz();
    const FieldElement A = fe::sqr(X);
    const FieldElement B = fe::sqr(Y);
    const FieldElement C = fe::sqr(B);
    // (X + B)^2 - (A + C): two multiplication results under the 8p.
    const FieldElement D =
        fe::weak(fe::scale_raw(fe::sub_raw_k<8>(fe::sqr(fe::add_raw(X, B)), fe::add_raw(A, C)), 2));
    const FieldElement E = fe::scale_raw(A, 3);  // limbs below 2^54
    const FieldElement C8 = fe::scale_raw(C, 8);
    const FieldElement X3 = fe::weak(fe::sub_raw_k<8>(fe::sqr(E), fe::add_raw(D, D)));
    const FieldElement Y3 = fe::weak(fe::sub_raw_k<16>(fe::mul(E, fe::sub_raw(D, X3)), C8));
    const FieldElement Z3 = fe::mul(fe::add_raw(Y, Y), Z);
    x1 = D;
    y1 = fe::weak(C8);
    return PointAccess::make(X3, Y3, Z3);
}

inline Point dbl(const Point& p) noexcept {
    FieldElement x1, y1;
    return dbl_coz(p, x1, y1);
}

// 2P, forced inline: for the loops that double a running sum in place.
BREVANT_FE_INLINE void dbl_in_place(Point& p) noexcept {
    FieldElement x1, y1;
    p = dbl_coz(p, x1, y1);
}

// The co-Z sum: P = (x1, y1) and Q = (x2, y2) in Jacobian coordinates with
// one shared Z, neither the identity and P != +-Q. With H = x1 - x2 the sum
// has Z * H, and P with that same Z is (x1 H^2, y1 H^3), which the sum
// computes anyway: (x1, y1) is replaced by it, (sx, sy) gets P + Q, and H is
// handed back, so that repeated sums keep every Z as a known multiple of the
// first. Four multiplications and two squarings (Z itself is not needed).
BREVANT_FE_INLINE void add_coz(FieldElement& x1, FieldElement& y1, const FieldElement& x2,
                               const FieldElement& y2, FieldElement& sx, FieldElement& sy,
                               FieldElement& H) noexcept {
    H = fe::sub_raw(x1, x2);
    const FieldElement HH = fe::sqr(H);
    const FieldElement W1 = fe::mul(x1, HH);
    const FieldElement W2 = fe::mul(x2, HH);
    const FieldElement R = fe::sub_raw(y1, y2);
    const FieldElement A1 = fe::mul(y1, fe::sub_raw(W1, W2));  // y1 H^3
    // W1 + W2: two multiplication results, under the 8p of the difference.
    sx = fe::weak(fe::sub_raw_k<8>(fe::sqr(R), fe::add_raw(W1, W2)));
    sy = fe::sub(fe::mul(R, fe::sub_raw(W1, sx)), A1);
    x1 = W1;
    y1 = A1;
}

// The end of the chord sums: with H = U2 - U1 and R = S2 - S1 (unreduced),
// X3 = R^2 - H^3 - 2 U1 H^2 and Y3 = R (U1 H^2 - X3) - S1 H^3.
BREVANT_FE_INLINE Point chord_tail(const FieldElement& U1, const FieldElement& S1,
                                   const FieldElement& H, const FieldElement& R,
                                   const FieldElement& Z3) noexcept {
    const FieldElement HH = fe::sqr(H);
    const FieldElement HHH = fe::mul(H, HH);
    const FieldElement V = fe::mul(U1, HH);
    // H^3 + 2V: limbs below 4.5 * 2^52, under the 8p of the difference.
    const FieldElement X3 =
        fe::weak(fe::sub_raw_k<8>(fe::sqr(R), fe::add_raw(HHH, fe::add_raw(V, V))));
    const FieldElement Y3 = fe::sub(fe::mul(R, fe::sub_raw(V, X3)), fe::mul(S1, HHH));
    return PointAccess::make(X3, Y3, Z3);
}

// The general Jacobian sum, valid when neither input is the identity and
// P != Q. Also hands back H = U2 - U1 and R = S2 - S1 for the callers that
// detect the exceptional cases. P = -Q gives Z3 = 0, the identity.
inline Point add_generic(const Point& p, const Point& q, FieldElement& H,
                         FieldElement& R) noexcept {
    FieldElement Z1Z1 = fe::sqr(p.jz());
    FieldElement Z2Z2 = fe::sqr(q.jz());
    FieldElement U1 = fe::mul(p.jx(), Z2Z2);
    FieldElement U2 = fe::mul(q.jx(), Z1Z1);
    FieldElement S1 = fe::mul(fe::mul(p.jy(), q.jz()), Z2Z2);
    FieldElement S2 = fe::mul(fe::mul(q.jy(), p.jz()), Z1Z1);
    H = fe::sub_raw(U2, U1);
    R = fe::sub_raw(S2, S1);
    return chord_tail(U1, S1, H, R, fe::mul(fe::mul(p.jz(), q.jz()), H));
}

// P + (x, y) with (x, y) affine and not the identity, P not the identity and
// P != (x, y); P = -(x, y) gives the identity.
inline Point add_mixed_generic(const Point& p, const FieldElement& x, const FieldElement& y,
                               FieldElement& H, FieldElement& R) noexcept {
    FieldElement Z1Z1 = fe::sqr(p.jz());
    FieldElement U2 = fe::mul(x, Z1Z1);
    FieldElement S2 = fe::mul(fe::mul(y, p.jz()), Z1Z1);
    H = fe::sub_raw(U2, p.jx());
    R = fe::sub_raw(S2, p.jy());
    return chord_tail(p.jx(), p.jy(), H, R, fe::mul(p.jz(), H));
}

// P + (x, y) for callers that have shown that neither is the identity and
// P != +-(x, y): the chord formula alone, without tests or masks. Forced
// inline, as the inner step of the constant-time multiplication.
BREVANT_FE_INLINE Point add_mixed_chord(const Point& p, const FieldElement& x,
                                        const FieldElement& y) noexcept {
    const FieldElement Z1Z1 = fe::sqr(p.jz());
    const FieldElement U2 = fe::mul(x, Z1Z1);
    const FieldElement S2 = fe::mul(fe::mul(y, p.jz()), Z1Z1);
    const FieldElement H = fe::sub_raw(U2, p.jx());
    const FieldElement R = fe::sub_raw(S2, p.jy());
    return chord_tail(p.jx(), p.jy(), H, R, fe::mul(p.jz(), H));
}

inline void cmov(Point& r, const Point& a, u64 mask) noexcept {
    fe::cmov(PointAccess::x(r), a.jx(), mask);
    fe::cmov(PointAccess::y(r), a.jy(), mask);
    fe::cmov(PointAccess::z(r), a.jz(), mask);
}

inline u64 is_identity(const Point& p) noexcept {
    return fe::is_zero(p.jz());
}

// Complete constant-time sums, on the unified slope
//   lambda = (x1^2 + x1 x2 + x2^2) / (y1 + y2),
// which is the chord slope when P != Q and the tangent slope when P = Q, so
// doubling needs no separate computation. It fails only when y1 + y2 = 0:
// for P = -Q the result is the identity anyway (Z3 = 0 below), and for
// x2 = beta x1, y2 = -y1 (the endomorphism's images, where numerator and
// denominator both vanish) the chord slope (y2 - y1) / (x2 - x1) is
// selected instead. Identity inputs are selected with masks.
//
// In Jacobian terms with U1 = X1 Z2^2, U2 = X2 Z1^2, S1 = Y1 Z2^3,
// S2 = Y2 Z1^3 and Z = Z1 Z2: lambda = R / (M Z) with R = U1^2 + U1 U2 + U2^2
// and M = S1 + S2, and then Z3 = M Z, X3 = R^2 - Q with Q = (U1 + U2) M^2,
// and Y3 = R (U1 M^2 - X3) - S1 M^3. Both points lie on the line of slope
// lambda, so Y3 is also R (U2 M^2 - X3) - S2 M^3, and the sum of the two
// forms gives 2 Y3 = R (Q - 2 X3) - M^3 (S1 + S2): R (Q - 2 X3) - M^4, or
// in the degenerate case (where S1 + S2 = 0) R (Q - 2 X3); three
// multiplications fewer than Y3 itself. The result is returned as
// (4 X3, 8 Y3, 2 Z3), the same point, which absorbs the halving.
BREVANT_FE_INLINE Point unified_tail(const FieldElement& U1, const FieldElement& U2,
                                     const FieldElement& S1, const FieldElement& S2,
                                     const FieldElement& Z) noexcept {
    // T, M and R only feed multiplications and zero tests: left unreduced.
    const FieldElement T = fe::add_raw(U1, U2);
    FieldElement M = fe::add_raw(S1, S2);
    FieldElement R = fe::sub_raw(fe::sqr(T), fe::mul(U1, U2));
    const u64 degenerate = ct::mask_from_bit(fe::is_zero(M) & fe::is_zero(R));
    fe::cmov(R, fe::sub_raw(S2, S1), degenerate);
    fe::cmov(M, fe::sub_raw(U2, U1), degenerate);
    const FieldElement M2 = fe::sqr(M);
    const FieldElement Q4 = fe::scale_raw(fe::mul(T, M2), 4);  // limbs below 1.5 * 2^54
    // 4 X3 = 4 R^2 - 4 Q.
    const FieldElement X3 = fe::weak(fe::sub_raw_k<16>(fe::scale_raw(fe::sqr(R), 4), Q4));
    // 8 Y3 = R (4 Q - 2 (4 X3)) - 4 M^4; the difference is below 1.5 * 2^54 + 8p.
    FieldElement M4 = fe::sqr(M2);
    fe::cmov(M4, fe::make(0, 0, 0, 0, 0), degenerate);
    const FieldElement Y3 = fe::weak(fe::sub_raw_k<8>(
        fe::mul(R, fe::sub_raw_k<8>(Q4, fe::add_raw(X3, X3))), fe::scale_raw(M4, 4)));
    return PointAccess::make(X3, Y3, fe::mul(M, fe::add_raw(Z, Z)));
}

inline Point add_ct(const Point& p, const Point& q) noexcept {
    FieldElement Z1Z1 = fe::sqr(p.jz());
    FieldElement Z2Z2 = fe::sqr(q.jz());
    FieldElement U1 = fe::mul(p.jx(), Z2Z2);
    FieldElement U2 = fe::mul(q.jx(), Z1Z1);
    FieldElement S1 = fe::mul(fe::mul(p.jy(), q.jz()), Z2Z2);
    FieldElement S2 = fe::mul(fe::mul(q.jy(), p.jz()), Z1Z1);
    Point r = unified_tail(U1, U2, S1, S2, fe::mul(p.jz(), q.jz()));
    cmov(r, q, ct::mask_from_bit(is_identity(p)));
    cmov(r, p, ct::mask_from_bit(is_identity(q)));
    return r;
}

// P + (x, y) for an affine (x, y) that is not the identity (a table entry):
// complete in P, the identity included. Forced inline, as the inner step of
// the constant-time multiplications.
BREVANT_FE_INLINE Point add_mixed_ct_entry(const Point& p, const FieldElement& x,
                                           const FieldElement& y) noexcept {
    const FieldElement Z1Z1 = fe::sqr(p.jz());
    const FieldElement U2 = fe::mul(x, Z1Z1);
    const FieldElement S2 = fe::mul(fe::mul(y, p.jz()), Z1Z1);
    Point r = unified_tail(p.jx(), U2, p.jy(), S2, p.jz());
    const u64 p_inf = ct::mask_from_bit(is_identity(p));
    fe::cmov(PointAccess::x(r), x, p_inf);
    fe::cmov(PointAccess::y(r), y, p_inf);
    fe::cmov(PointAccess::z(r), FieldElement::one(), p_inf);
    return r;
}

// P + (x, y) for an affine (x, y); q_inf (0 or 1) says it is the identity.
inline Point add_mixed_ct(const Point& p, const FieldElement& x, const FieldElement& y,
                          u64 q_inf) noexcept {
    Point r = add_mixed_ct_entry(p, x, y);
    cmov(r, p, ct::mask_from_bit(q_inf));
    return r;
}

// P + (x, y) for callers that have shown P != (x, y) unless one of them is
// the identity (the fixed-base comb): the plain chord formula, identities
// selected with masks.
inline Point add_mixed_ct_distinct(const Point& p, const FieldElement& x, const FieldElement& y,
                                   u64 q_inf) noexcept {
    FieldElement H, R;
    Point r = add_mixed_generic(p, x, y, H, R);
    cmov(r, PointAccess::make(x, y, FieldElement::one()), ct::mask_from_bit(is_identity(p)));
    cmov(r, p, ct::mask_from_bit(q_inf));
    return r;
}

// Variable-time sums for public points.
inline Point add_var(const Point& p, const Point& q) noexcept {
    if (is_identity(p)) return q;
    if (is_identity(q)) return p;
    FieldElement H, R;
    Point r = add_generic(p, q, H, R);
    if (fe::is_zero(H)) return fe::is_zero(R) ? dbl(p) : Point();
    return r;
}

inline Point add_mixed_var(const Point& p, const FieldElement& x, const FieldElement& y) noexcept {
    if (is_identity(p)) return PointAccess::make(x, y, FieldElement::one());
    FieldElement H, R;
    Point r = add_mixed_generic(p, x, y, H, R);
    if (fe::is_zero(H)) return fe::is_zero(R) ? dbl(p) : Point();
    return r;
}

inline Point negate(const Point& p) noexcept {
    return PointAccess::make(p.jx(), fe::negate(p.jy()), p.jz());
}

}  // namespace grp
}  // namespace crypto::secp256k1
