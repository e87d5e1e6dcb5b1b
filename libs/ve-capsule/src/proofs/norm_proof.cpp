// The weighted norm argument's prover and verifier (recursive halving).
//
// Each round splits every vector into its even and odd entries, sends
//   X = vx*B + <H0, l1> + <H1, l0> + <G0, r*n1> + <G1, r^-1*n0>
//   R = vr*B + <H1, l1> + <G1, n1>
// and folds with the round challenge y:
//   H' = H0 + y*H1, G' = r*G0 + y*G1, c' = c0 + y*c1,
//   l' = l0 + y*l1, n' = r^-1*n0 + y*n1, r' = q, q' = q^2,
// so that the new witness opens C + y*X + (y^2 - 1)*R under the folded
// parameters. With q = r^2 the weighted norm of n folds the same way.
#include <algorithm>
#include <limits>

#include "crypto/declassify.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"

namespace ve_capsule::norm_arg {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

namespace {

std::size_t half_up(std::size_t m) {
    return (m + 1) / 2;
}

std::uint16_t round_label(std::size_t round) {
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(round, std::numeric_limits<std::uint16_t>::max()));
}

template <class T>
std::pair<std::vector<T>, std::vector<T>> split_public(std::span<const T> v) {
    std::pair<std::vector<T>, std::vector<T>> out;
    out.first.reserve(half_up(v.size()));
    out.second.reserve(v.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
        (i % 2 == 0 ? out.first : out.second).push_back(v[i]);
    return out;
}

// v*B with the fixed-base multiplication when B is G; constant-time in v.
Point value_term(const Point& base, const Scalar& v) {
    if (base == Point::generator()) return msm::generator_mul(v);
    return msm::msm(std::span(&base, 1), std::span(&v, 1));
}

// a_i + t*b_i over max(|a|, |b|), for secret lists (wiped).
SecretScalars fold_secret(std::span<const Scalar> a, std::span<const Scalar> b, const Scalar& t) {
    SecretScalars out(std::max(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < a.size()) out[i] = a[i];
        if (i < b.size()) out[i] += t * b[i];
    }
    return out;
}

SecretScalars scaled(std::span<const Scalar> v, const Scalar& s) {
    SecretScalars out(v.begin(), v.end());
    for (Scalar& x : out) x *= s;
    return out;
}

// How many leading generators each level of the prover must hold. Level k
// sums over generator positions below 2*ceil(s_k/2) (its witness support s_k
// rounded up to a pair), and folding level k+1's first need_(k+1) entries
// reads level k's first 2*need_(k+1); nothing is folded after the last round.
std::vector<std::size_t> generator_schedule(std::size_t len, std::size_t support,
                                            std::size_t rounds) {
    std::vector<std::size_t> lens{len}, supports{support};
    for (std::size_t k = 0; k < rounds; ++k) {
        lens.push_back(half_up(lens.back()));
        supports.push_back(half_up(supports.back()));
    }
    std::vector<std::size_t> need(rounds + 1, 0);
    for (std::size_t k = rounds; k-- > 0;)
        need[k] = std::min(lens[k], std::max(2 * half_up(supports[k]), 2 * need[k + 1]));
    return need;
}

// The first `count` entries A_i + t*B_i of the fold of a level held as `g`
// (A the even entries, B the odd ones, a missing B counting as the identity).
// One variable-base multiplication per entry: the generators are public.
std::vector<Point> fold_unit_prefix(std::span<const Point> g, std::size_t count, const Scalar& t) {
    std::vector<Point> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count && 2 * i < g.size(); ++i) {
        Point p = g[2 * i];
        if (2 * i + 1 < g.size()) p = p.add_var(sp::mul_var(g[2 * i + 1], t));
        out.push_back(p);
    }
    return out;
}

}  // namespace

NormShape norm_shape(std::size_t g_len, std::size_t h_len) {
    NormShape shape{0, g_len, h_len};
    while (shape.final_n + shape.final_l >= 6) {
        ++shape.rounds;
        shape.final_n = half_up(shape.final_n);
        shape.final_l = half_up(shape.final_l);
    }
    return shape;
}

error::Result<NormProof> NormArg::prove(const NormArg& params, FoldChallenges& challenges,
                                        SecretScalars l, SecretScalars n) {
    const std::size_t l_len = l.size(), n_len = n.size();
    return prove(params, challenges, std::move(l), std::move(n), l_len, n_len);
}

error::Result<NormProof> NormArg::prove(const NormArg& params, FoldChallenges& challenges,
                                        SecretScalars l, SecretScalars n, std::size_t l_support,
                                        std::size_t n_support) {
    if (l.size() != params.h_vec.size() || n.size() != params.g_vec.size())
        return error::degenerate("norm witness shape mismatch");
    const NormShape shape = norm_shape(params.g_vec.size(), params.h_vec.size());
    l_support = std::min(l_support, l.size());
    n_support = std::min(n_support, n.size());
    // The entries past the supports are zero; dropping them leaves every sum
    // and fold below unchanged.
    l.resize(l_support);
    n.resize(n_support);

    const auto need_g = generator_schedule(params.g_vec.size(), n_support, shape.rounds);
    const auto need_h = generator_schedule(params.h_vec.size(), l_support, shape.rounds);
    // The G side is held as G = scale * Ghat: folding r*G0 + y*G1 is then
    // scale' = scale * r and Ghat' = Ghat0 + (y/r)*Ghat1, one multiplication
    // per entry instead of two, and the sums take scale into their scalars.
    std::vector<Point> g(params.g_vec.begin(), params.g_vec.begin() + need_g[0]);
    Scalar g_scale = Scalar::one();
    std::vector<Point> h(params.h_vec.begin(), params.h_vec.begin() + need_h[0]);
    std::vector<Scalar> c = params.c_vec;
    Scalar rho = params.r, mu = params.q;

    NormProof proof;
    const Scalar two = Scalar::from_u64(2);
    for (std::size_t round = 1; round <= shape.rounds; ++round) {
        const Scalar rho_inv = rho.inverse_var();  // public
        const Scalar mu2 = mu.square();
        const auto [c0, c1] = split_public<Scalar>(c);
        const auto [l0, l1] = split_secret_scalars(l);
        const auto [n0, n1] = split_secret_scalars(n);
        const auto [g0, g1] = split_public<Point>(g);
        const auto [h0, h1] = split_public<Point>(h);
        const SecretScalars rho_n1 = scaled(n1, rho * g_scale);
        const SecretScalars rho_inv_n0 = scaled(n0, rho_inv * g_scale);
        const SecretScalars scaled_n1 = scaled(n1, g_scale);

        Scalar vx = two * rho_inv * weighted_inner(n0, n1, mu2) + inner(c0, l1) + inner(c1, l0);
        Scalar vr = weighted_inner(n1, n1, mu2) + inner(c1, l1);

        // One constant-time sum per point over the pairs that can be
        // non-zero; each span pair is cut to its shorter side, as the sums
        // themselves would.
        std::vector<Point> pts;
        SecretScalars scs;
        auto append = [&pts, &scs](std::span<const Point> p, std::span<const Scalar> s) {
            const std::size_t k = std::min(p.size(), s.size());
            pts.insert(pts.end(), p.begin(), p.begin() + k);
            scs.insert(scs.end(), s.begin(), s.begin() + k);
        };
        append(h0, l1);
        append(h1, l0);
        append(g0, rho_n1);
        append(g1, rho_inv_n0);
        Point x = value_term(params.base_point, vx) + msm::msm(pts, scs);
        pts.clear();
        scs.clear();
        append(h1, l1);
        append(g1, scaled_n1);
        Point r = value_term(params.base_point, vr) + msm::msm(pts, scs);
        vx.wipe();
        vr.wipe();
        // X and R are sent in the proof.
        crypto::declassify(&x, sizeof x);
        crypto::declassify(&r, sizeof r);

        const Scalar y = challenges.gamma(round_label(round), x, r);
        proof.x.push_back(x);
        proof.r.push_back(r);

        if (round < shape.rounds) {
            if (rho.is_zero()) {
                // r*G0 + y*G1 with r = 0 is y*G1: the even entries drop out
                // and the scale stays.
                std::vector<Point> odd;
                for (std::size_t i = 0; i < need_g[round]; ++i)
                    odd.push_back(i < g1.size() ? sp::mul_var(g1[i], y) : Point::identity());
                g = std::move(odd);
            } else {
                g = fold_unit_prefix(g, need_g[round], y * rho_inv);
                g_scale *= rho;
            }
            h = fold_unit_prefix(h, need_h[round], y);
        }
        c = fold_scalars(c0, c1, y);
        l = fold_secret(l0, l1, y);
        n = fold_secret(scaled(n0, rho_inv), n1, y);
        rho = mu;
        mu = mu2;
    }

    // The final vectors are sent in the clear, zeros past the supports included.
    proof.l.assign(l.begin(), l.end());
    proof.n.assign(n.begin(), n.end());
    proof.l.resize(shape.final_l);
    proof.n.resize(shape.final_n);
    crypto::declassify(proof.l.data(), proof.l.size() * sizeof(Scalar));
    crypto::declassify(proof.n.data(), proof.n.size() * sizeof(Scalar));
    return proof;
}

error::Result<void> NormArg::verify(const NormArg& params, const Point& c,
                                    FoldChallenges& challenges, const NormProof& proof) {
    const Scalar one = Scalar::one();
    return verify_sum(params, std::span(&c, 1), std::span(&one, 1), challenges, proof);
}

error::Result<void> NormArg::verify_sum(const NormArg& params, std::span<const Point> c_points,
                                        std::span<const Scalar> c_scalars,
                                        FoldChallenges& challenges, const NormProof& proof) {
    msm::PublicTerms terms;
    if (auto ok = verify_terms(params, c_points, c_scalars, challenges, proof, terms); !ok)
        return ok;
    if (!terms.sum().is_identity()) return error::verification("norm base equation failed");
    return {};
}

error::Result<void> NormArg::verify_terms(const NormArg& params, std::span<const Point> c_points,
                                          std::span<const Scalar> c_scalars,
                                          FoldChallenges& challenges, const NormProof& proof,
                                          msm::PublicTerms& out) {
    const NormShape shape = norm_shape(params.g_vec.size(), params.h_vec.size());
    if (proof.x.size() != shape.rounds || proof.r.size() != shape.rounds)
        return error::verification("norm fold count mismatch");
    if (proof.l.size() != shape.final_l || proof.n.size() != shape.final_n)
        return error::verification("norm residual length mismatch");
    auto identity = [](const Point& p) { return p.is_identity(); };
    if (std::any_of(proof.x.begin(), proof.x.end(), identity) ||
        std::any_of(proof.r.begin(), proof.r.end(), identity))
        return error::verification("norm identity flight point");

    // Rather than folding the generators round by round, follow each
    // original generator to the final position it lands in and the product
    // of fold factors it collects there (r of the round when it sits at an
    // even position, y when odd; 1 or y on the H side). The final
    // commitment is then a sum over the original generators.
    const std::size_t g_len = params.g_vec.size(), h_len = params.h_vec.size();
    std::vector<Scalar> g_coef(g_len, Scalar::one()), h_coef(h_len, Scalar::one());
    std::vector<std::size_t> g_pos(g_len), h_pos(h_len);
    for (std::size_t j = 0; j < g_len; ++j) g_pos[j] = j;
    for (std::size_t j = 0; j < h_len; ++j) h_pos[j] = j;

    std::vector<Scalar> c = params.c_vec;
    std::vector<Scalar> y(shape.rounds);
    Scalar rho = params.r, mu = params.q;
    for (std::size_t i = 0; i < shape.rounds; ++i) {
        y[i] = challenges.gamma(round_label(i + 1), proof.x[i], proof.r[i]);
        for (std::size_t j = 0; j < g_len; ++j) {
            g_coef[j] *= g_pos[j] % 2 == 0 ? rho : y[i];
            g_pos[j] /= 2;
        }
        for (std::size_t j = 0; j < h_len; ++j) {
            if (h_pos[j] % 2 == 1) h_coef[j] *= y[i];
            h_pos[j] /= 2;
        }
        const auto [c0, c1] = split_public<Scalar>(c);
        c = fold_scalars(c0, c1, y[i]);
        rho = mu;
        mu = mu.square();
    }

    // commit_public(final l, n) - (C + sum y_i X_i + (y_i^2 - 1) R_i) must
    // be the identity.
    const Scalar v = inner(c, proof.l) + weighted_inner(proof.n, proof.n, mu);
    const std::size_t k = std::min(c_points.size(), c_scalars.size());
    std::vector<Point>& pts = out.points;
    std::vector<Scalar>& scs = out.scalars;
    pts.reserve(pts.size() + 1 + g_len + h_len + k + 2 * shape.rounds);
    scs.reserve(pts.capacity());
    pts.push_back(params.base_point);
    scs.push_back(v);
    for (std::size_t j = 0; j < g_len; ++j) {
        pts.push_back(params.g_vec[j]);
        scs.push_back(g_coef[j] * proof.n[g_pos[j]]);
    }
    for (std::size_t j = 0; j < h_len; ++j) {
        pts.push_back(params.h_vec[j]);
        scs.push_back(h_coef[j] * proof.l[h_pos[j]]);
    }
    for (std::size_t j = 0; j < k; ++j) {
        pts.push_back(c_points[j]);
        scs.push_back(c_scalars[j].negate());
    }
    for (std::size_t i = 0; i < shape.rounds; ++i) {
        pts.push_back(proof.x[i]);
        scs.push_back(y[i].negate());
        pts.push_back(proof.r[i]);
        scs.push_back(Scalar::one() - y[i].square());
    }
    return {};
}

}  // namespace ve_capsule::norm_arg
