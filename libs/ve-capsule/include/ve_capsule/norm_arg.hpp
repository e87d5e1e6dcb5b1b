// The weighted norm argument's public parameters and the vector helpers that
// its prover and verifier fold with. The argument shows knowledge of l and n
// with C = v*B + sum l_i*H_i + sum n_i*G_i, v = <c, l> + sum q^(i+1) n_i^2.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/scalars.hpp"

namespace ve_capsule::norm_arg {

// The round challenges of the argument, drawn from the range proof's
// running transcript (range_circuit::TranscriptChallenges implements it).
class FoldChallenges {
public:
    virtual ~FoldChallenges() = default;
    // Absorbs the round (2 bytes big-endian), X and R, then squeezes the
    // label "gamma" followed by those 2 bytes.
    virtual crypto::secp256k1::Scalar gamma(std::uint16_t round, const crypto::secp256k1::Point& x,
                                            const crypto::secp256k1::Point& r) = 0;
};

// A multi-scalar sum routine: msm::msm for witness-dependent sums,
// msm::msm_vartime_public for public ones.
using MsmFn = crypto::secp256k1::Point (*)(std::span<const crypto::secp256k1::Point>,
                                           std::span<const crypto::secp256k1::Scalar>);

struct NormArg {
    std::vector<crypto::secp256k1::Point> g_vec;  // paired with n
    std::vector<crypto::secp256k1::Point> h_vec;  // paired with l
    std::vector<crypto::secp256k1::Scalar> c_vec;
    crypto::secp256k1::Point base_point;  // B, the carrier of v (G in the capsule)
    crypto::secp256k1::Scalar r;
    crypto::secp256k1::Scalar q;  // the norm weight

    // v*B + msm(h_vec, l) + msm(g_vec, n) with v = inner(c_vec, l) +
    // weighted_inner(n, n, q), summed by msm_vartime_public: public data only.
    static crypto::secp256k1::Point commit_public(const NormArg& params,
                                                  std::span<const crypto::secp256k1::Scalar> l,
                                                  std::span<const crypto::secp256k1::Scalar> n);
    // v*B + sum(h_vec, l) + sum(g_vec, n) with the given routine; v*G is the
    // fixed-base multiplication when B is G, otherwise v*B goes through the
    // routine too.
    static crypto::secp256k1::Point commit_with_msm(const NormArg& params,
                                                    std::span<const crypto::secp256k1::Scalar> l,
                                                    std::span<const crypto::secp256k1::Scalar> n,
                                                    const crypto::secp256k1::Scalar& v, MsmFn sum);
};

// sum a_i*b_i over the shorter list; zero when either is empty.
crypto::secp256k1::Scalar inner(std::span<const crypto::secp256k1::Scalar> a,
                                std::span<const crypto::secp256k1::Scalar> b);
// sum a_i*b_i*w^(i+1) over the shorter list (the first term carries w).
crypto::secp256k1::Scalar weighted_inner(std::span<const crypto::secp256k1::Scalar> a,
                                         std::span<const crypto::secp256k1::Scalar> b,
                                         const crypto::secp256k1::Scalar& w);
// max(|A|, |B|) points s*A_i + t*B_i, a missing entry counting as the
// identity. For public points and scalars (variable time).
std::vector<crypto::secp256k1::Point> fold_points(std::span<const crypto::secp256k1::Point> a,
                                                  std::span<const crypto::secp256k1::Point> b,
                                                  const crypto::secp256k1::Scalar& s,
                                                  const crypto::secp256k1::Scalar& t);
// max(|a|, |b|) scalars a_i + t*b_i, a missing entry counting as zero.
std::vector<crypto::secp256k1::Scalar> fold_scalars(std::span<const crypto::secp256k1::Scalar> a,
                                                    std::span<const crypto::secp256k1::Scalar> b,
                                                    const crypto::secp256k1::Scalar& t);
// The entries at even positions (ceil(m/2), position 0 first) and at odd
// positions (floor(m/2)), in lists that wipe themselves.
std::pair<SecretScalars, SecretScalars> split_secret_scalars(
    std::span<const crypto::secp256k1::Scalar> v);

}  // namespace ve_capsule::norm_arg
