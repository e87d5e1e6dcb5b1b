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
// curve has y = 0, so no case needs special handling.
inline Point dbl(const Point& p) noexcept {
    const FieldElement& X = p.jx();
    const FieldElement& Y = p.jy();
    const FieldElement& Z = p.jz();
    FieldElement A = fe::sqr(X);
    FieldElement B = fe::sqr(Y);
    FieldElement C = fe::sqr(B);
    FieldElement D = fe::sqr(fe::add_raw(X, B));
    D = fe::sub(fe::sub(D, A), C);
    D = fe::add(D, D);
    FieldElement E = fe::mul_small(A, 3);
    FieldElement F = fe::sqr(E);
    FieldElement X3 = fe::sub(F, fe::add(D, D));
    FieldElement Y3 = fe::sub(fe::mul(E, fe::sub_raw(D, X3)), fe::mul_small(C, 8));
    FieldElement YZ = fe::mul(Y, Z);
    FieldElement Z3 = fe::add(YZ, YZ);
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
    FieldElement HH = fe::sqr(H);
    FieldElement HHH = fe::mul(H, HH);
    FieldElement V = fe::mul(U1, HH);
    FieldElement X3 = fe::sub(fe::sub(fe::sqr(R), HHH), fe::add(V, V));
    FieldElement Y3 = fe::sub(fe::mul(R, fe::sub_raw(V, X3)), fe::mul(S1, HHH));
    FieldElement Z3 = fe::mul(fe::mul(p.jz(), q.jz()), H);
    return PointAccess::make(X3, Y3, Z3);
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
    FieldElement HH = fe::sqr(H);
    FieldElement HHH = fe::mul(H, HH);
    FieldElement V = fe::mul(p.jx(), HH);
    FieldElement X3 = fe::sub(fe::sub(fe::sqr(R), HHH), fe::add(V, V));
    FieldElement Y3 = fe::sub(fe::mul(R, fe::sub_raw(V, X3)), fe::mul(p.jy(), HHH));
    FieldElement Z3 = fe::mul(p.jz(), H);
    return PointAccess::make(X3, Y3, Z3);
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
// and M = S1 + S2, and then Z3 = M Z, X3 = R^2 - (U1 + U2) M^2,
// Y3 = R (U1 M^2 - X3) - S1 M^3.
BREVANT_FE_INLINE Point unified_tail(const FieldElement& U1, const FieldElement& U2,
                                     const FieldElement& S1, const FieldElement& S2,
                                     const FieldElement& Z) noexcept {
    // T, M and R only feed multiplications and zero tests: left unreduced.
    FieldElement T = fe::add_raw(U1, U2);
    FieldElement M = fe::add_raw(S1, S2);
    FieldElement R = fe::sub_raw(fe::sqr(T), fe::mul(U1, U2));
    u64 degenerate = ct::mask_from_bit(fe::is_zero(M) & fe::is_zero(R));
    fe::cmov(R, fe::sub_raw(S2, S1), degenerate);
    fe::cmov(M, fe::sub_raw(U2, U1), degenerate);
    FieldElement M2 = fe::sqr(M);
    FieldElement X3 = fe::sub(fe::sqr(R), fe::mul(T, M2));
    FieldElement Y3 =
        fe::sub(fe::mul(R, fe::sub_raw(fe::mul(U1, M2), X3)), fe::mul(S1, fe::mul(M2, M)));
    return PointAccess::make(X3, Y3, fe::mul(M, Z));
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
