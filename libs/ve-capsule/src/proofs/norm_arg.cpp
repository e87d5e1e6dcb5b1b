/*
 * Vector arithmetic for a norm argument: inner products, folding of point and scalar vectors, an
 * even/odd split, and the commitment v*B + <l, h_vec> + <n, g_vec>. The folds accept vectors of
 * unequal length, which the split yields for odd input. commit_public works out v itself, while
 * commit_with_msm takes v and the summing routine from its caller.
 */
#include "ve_capsule/proofs/norm_arg.hpp"

#include <algorithm>

#include "ve_capsule/msm.hpp"

namespace ve_capsule::norm_arg {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

// Stops at the shorter vector, as if the missing entries were zero.
Scalar inner(std::span<const Scalar> a, std::span<const Scalar> b) {
    Scalar acc;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) acc += a[i] * b[i];
    return acc;
}

Scalar weighted_inner(std::span<const Scalar> a, std::span<const Scalar> b, const Scalar& w) {
    // The power starts at w, not 1, so entry i is weighted by w^(i+1). For a = (1, 2), b = (3, 4),
    // w = 2 the result is 3*2 + 8*4 = 38.
    Scalar acc, power = w;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        acc += a[i] * b[i] * power;
        power *= w;
    }
    return acc;
}

std::vector<Point> fold_points(std::span<const Point> a, std::span<const Point> b, const Scalar& s,
                               const Scalar& t) {
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<Point> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Entry i becomes s*a_i + t*b_i, with the identity standing in past the end of the shorter
        // vector.
        const Point pts[2] = {i < a.size() ? a[i] : Point::identity(),
                              i < b.size() ? b[i] : Point::identity()};
        const Scalar sc[2] = {s, t};
        out.push_back(sp::msm_var(sc, pts));
    }
    return out;
}

// Here a keeps the coefficient 1: a = (1, 2, 3), b = (4, 5), t = 10 gives (41, 52, 3).
std::vector<Scalar> fold_scalars(std::span<const Scalar> a, std::span<const Scalar> b,
                                 const Scalar& t) {
    const std::size_t n = std::max(a.size(), b.size());
    std::vector<Scalar> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Scalar v = i < a.size() ? a[i] : Scalar::zero();
        if (i < b.size()) v += t * b[i];
        out.push_back(v);
    }
    return out;
}

std::pair<SecretScalars, SecretScalars> split_secret_scalars(std::span<const Scalar> v) {
    std::pair<SecretScalars, SecretScalars> out;
    // Even indices go first, so five entries split into 3 and 2. Reserving the exact sizes avoids
    // regrowth, which would copy the secrets.
    out.first.reserve((v.size() + 1) / 2);
    out.second.reserve(v.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
        (i % 2 == 0 ? out.first : out.second).push_back(v[i]);
    return out;
}

Point NormArg::commit_with_msm(const NormArg& params, std::span<const Scalar> l,
                               std::span<const Scalar> n, const Scalar& v, MsmFn sum) {
    Point value_term = params.base_point == Point::generator()
                           ? msm::generator_mul(v)
                           : sum(std::span(&params.base_point, 1), std::span(&v, 1));
    return value_term + sum(params.h_vec, l) + sum(params.g_vec, n);
}

// Sums in variable time, so l and n must be public.
Point NormArg::commit_public(const NormArg& params, std::span<const Scalar> l,
                             std::span<const Scalar> n) {
    const Scalar v = inner(params.c_vec, l) + weighted_inner(n, n, params.q);
    return commit_with_msm(params, l, n, v, msm::msm_vartime_public);
}

}  // namespace ve_capsule::norm_arg
