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
#include "ve_capsule/error.hpp"
#include "ve_capsule/msm.hpp"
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

// A norm proof: one X and one R point per round, then the final l and n,
// sent in the clear once the two vectors hold five scalars or fewer.
struct NormProof {
    std::vector<crypto::secp256k1::Point> x;
    std::vector<crypto::secp256k1::Point> r;
    std::vector<crypto::secp256k1::Scalar> l;
    std::vector<crypto::secp256k1::Scalar> n;
};

// The number of rounds and the final lengths follow from the generator
// counts alone: halve both (rounding up) while together they hold six or
// more. (256, 32) gives 6 rounds, a final n of 4 and a final l of 1.
struct NormShape {
    std::size_t rounds = 0;
    std::size_t final_n = 0;  // entries of the final n (the G side)
    std::size_t final_l = 0;  // entries of the final l (the H side)
};
NormShape norm_shape(std::size_t g_len, std::size_t h_len);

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

    // Proves knowledge of l (|h_vec| scalars) and n (|g_vec| scalars) behind
    // commit_public(params, l, n); requires q = r^2. DegenerateInput "norm
    // witness shape mismatch" for other lengths. Every sum over the witness
    // is constant-time; l and n are taken over and wiped.
    static error::Result<NormProof> prove(const NormArg& params, FoldChallenges& challenges,
                                          SecretScalars l, SecretScalars n);
    // The same proof, told that the entries of l from l_support on and of n
    // from n_support on are zero by the caller's construction (a public
    // fact, not a property of the witness): the prover then leaves them and
    // the generators that only ever meet them out of its sums.
    static error::Result<NormProof> prove(const NormArg& params, FoldChallenges& challenges,
                                          SecretScalars l, SecretScalars n, std::size_t l_support,
                                          std::size_t n_support);

    // Verification, all Verification errors, in this order: "norm fold count
    // mismatch", "norm residual length mismatch", "norm identity flight
    // point" (an X, then an R), "norm base equation failed". One gamma per
    // round is drawn from `challenges`, stopping at a failed shape check.
    static error::Result<void> verify(const NormArg& params, const crypto::secp256k1::Point& c,
                                      FoldChallenges& challenges, const NormProof& proof);
    // The same check for a commitment given as the public sum
    // sum c_scalars_i * c_points_i: the commitment, the round updates and
    // the final comparison become one variable-time multi-scalar sum.
    static error::Result<void> verify_sum(const NormArg& params,
                                          std::span<const crypto::secp256k1::Point> c_points,
                                          std::span<const crypto::secp256k1::Scalar> c_scalars,
                                          FoldChallenges& challenges, const NormProof& proof);
    // verify_sum up to its final comparison: the shape errors as there, then
    // the terms of the sum that must be the identity appended to `out`.
    static error::Result<void> verify_terms(const NormArg& params,
                                            std::span<const crypto::secp256k1::Point> c_points,
                                            std::span<const crypto::secp256k1::Scalar> c_scalars,
                                            FoldChallenges& challenges, const NormProof& proof,
                                            msm::PublicTerms& out);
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
