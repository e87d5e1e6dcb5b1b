// The range proof over the 32 value commitments of a sealed core: the first
// 22 hold values below 2^24, the last 10 a bit. Every 24-bit value is
// written as six base-16 digits and every bit is its own digit; the proof
// shows that all 142 digits lie in their alphabet by a reciprocal argument
// with a multiplicity vector, ties the digits to the committed values by a
// random linear combination (powers of lambda), and ends in the weighted
// norm argument.
//
// Commitments of the circuit use one layout: with a blinding vector
// r_0..r_7, an l-side list and an n-side list,
//   r_0*G + sum_{i<7} r_(i+1)*H_vec[i] + sum_k l_k*H_vec[7+k] + sum_j n_j*G_vec[j].
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/proofs/norm_arg.hpp"
#include "ve_capsule/proofs/range_witness.hpp"
#include "ve_capsule/scalars.hpp"

namespace ve_capsule::range_circuit {

inline constexpr std::size_t kLimbValues = 22;     // values below 2^24
inline constexpr std::size_t kDigitsPerValue = 6;  // base-16 digits of each
inline constexpr std::size_t kNibbleDigits = kLimbValues * kDigitsPerValue;               // 132
inline constexpr std::size_t kDigitCount = kNibbleDigits + (kRangeValues - kLimbValues);  // 142
inline constexpr std::size_t kMultiplicities = 16;
inline constexpr std::size_t kBlindingLen = 8;
// Entries of the norm argument's l that can be non-zero: t_1..t_7 and the 16
// of l_poly; the 9 after them are always zero, as are n's past the digits.
inline constexpr std::size_t kNormLSupport = 7 + kMultiplicities;

using ValueCommitments = std::array<crypto::secp256k1::Point, kRangeValues>;

struct RangeProof {
    crypto::secp256k1::Point a;  // multiplicities and digits
    crypto::secp256k1::Point b;  // blinding only
    crypto::secp256k1::Point c;  // reciprocals
    crypto::secp256k1::Point d;  // the masks of the norm witness
    norm_arg::NormProof norm;    // 6 X, 6 R, a final l of 1 and a final n of 4
};

// Proves that the commitments V_k = v_k*G + r_k*H hold the witness values,
// the first 22 below 2^24 and the last 10 at most 1. Challenges come from
// `circuit` (alpha, rho/lambda/beta/delta, tau) and then `fold` (one gamma
// per norm round), which are usually one TranscriptChallenges. Errors:
// DegenerateInput "range witness value out of range" (before any draw);
// Verification "range prover hit a reciprocal pole", "range pole challenge
// hit a symbol denominator", "range mu challenge is zero", "range beta
// challenge is zero", "range tau challenge is zero". Constant-time in the
// witness: digits, multiplicities and blindings are never branched on or
// used as an index, and every sum over them is msm::msm.
error::Result<RangeProof> prove(const ValueCommitments& commitments, const RangeWitness& witness,
                                CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                crypto::RandomSource& rng);
inline error::Result<RangeProof> prove(const ValueCommitments& commitments,
                                       const RangeWitness& witness,
                                       TranscriptChallenges& challenges,
                                       crypto::RandomSource& rng) {
    return prove(commitments, witness, challenges, challenges, rng);
}

// The protocol after the witness checks, on the digits and multiplicities
// as scalars (see digit_vector and multiplicities).
error::Result<RangeProof> prove_inner(const ValueCommitments& commitments,
                                      const RangeWitness& witness,
                                      std::span<const crypto::secp256k1::Scalar> digits,
                                      std::span<const crypto::secp256k1::Scalar> multiplicities,
                                      CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                      crypto::RandomSource& rng);

// Verification errors (all Verification), in this order: "range identity
// flight point" (A, B, C or D the identity, before any challenge), the
// constraint failures below, "range challenge is zero" (tau or beta), then
// the norm argument's. The commitment P, the norm rounds and the final
// comparison are one variable-time multi-scalar sum.
error::Result<void> verify(const ValueCommitments& commitments, const RangeProof& proof,
                           CircuitChallenges& circuit, norm_arg::FoldChallenges& fold);
// verify up to its final comparison, drawing the same challenges: every
// error before it as there, then the terms of the sum that must be the
// identity appended to `out` (for a caller that checks it together with
// other equations).
error::Result<void> verify_terms(const ValueCommitments& commitments, const RangeProof& proof,
                                 CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                 msm::PublicTerms& out);
inline error::Result<void> verify(const ValueCommitments& commitments, const RangeProof& proof,
                                  TranscriptChallenges& challenges) {
    return verify(commitments, proof, challenges, challenges);
}

// ---- The circuit's parts, shared by prover and verifier ---------------------

// The 142 digits: for k = 0..21 the six base-16 digits of v_k, least
// significant first; then v_22..v_31 themselves. Branch-free in the values.
std::array<std::uint64_t, kDigitCount> digit_vector(
    const std::array<std::uint32_t, kRangeValues>& v);
// m_k (k = 1..15): nibble digits equal to k; m_16: bit digits equal to 1.
// Branch-free in the digits.
std::array<std::uint64_t, kMultiplicities> multiplicities(
    const std::array<std::uint64_t, kDigitCount>& digits);

// (1, x, x^2, ..., x^(count-1)).
std::vector<crypto::secp256k1::Scalar> powers(const crypto::secp256k1::Scalar& x,
                                              std::size_t count);

// The public circuit data for the challenges alpha, lambda, mu.
struct Constraints {
    std::vector<crypto::secp256k1::Scalar> ac;  // 142: lambda^(16 h(p)) w_p mu^-(p+1)
    std::vector<crypto::secp256k1::Scalar> bc;  // 142: lambda^(512|513) mu^-(p+1) + alpha
    std::vector<crypto::secp256k1::Scalar> cc;  // 16: the multiplicity weights
    crypto::secp256k1::Scalar s1;               // (132 lambda^512 + 10 lambda^513) / alpha
    crypto::secp256k1::Scalar s2;               // sum_{i=1..142} mu^i
};
// Verification "range pole challenge hit a symbol denominator" (alpha + i
// zero for some i in 0..15), "range mu challenge is zero".
error::Result<Constraints> constraints(const crypto::secp256k1::Scalar& alpha,
                                       const crypto::secp256k1::Scalar& lambda,
                                       const crypto::secp256k1::Scalar& mu);

// A Laurent polynomial with vector coefficients of one dimension; terms in
// insertion order, several may share a degree. Wiped when dropped.
class VecPoly {
public:
    explicit VecPoly(std::size_t dimension) : dimension_(dimension) {}

    // A term longer than the dimension is a broken invariant.
    void add(std::int32_t degree, std::span<const crypto::secp256k1::Scalar> coeffs);
    // sum_terms x^degree * term (x_inv for negative degrees); `dimension` entries.
    SecretScalars eval(const crypto::secp256k1::Scalar& x,
                       const crypto::secp256k1::Scalar& x_inv) const;
    // The coefficient at d_a + d_b collects sum_k a_k b_k w^(k+1) for every
    // pair of terms; w = 1 gives the plain inner product.
    static Poly inner(const VecPoly& a, const VecPoly& b, const crypto::secp256k1::Scalar& w);

    std::size_t dimension() const noexcept { return dimension_; }

private:
    std::size_t dimension_;
    std::vector<std::pair<std::int32_t, SecretScalars>> terms_;
};

// sum_d coeff(d) * x^d, with x_inv for negative degrees.
crypto::secp256k1::Scalar eval_poly(const Poly& p, const crypto::secp256k1::Scalar& x,
                                    const crypto::secp256k1::Scalar& x_inv);

// p_n(x) = x^2 Ac + x Bc (dimension 142).
VecPoly p_n_poly(const Constraints& k);
// p_s(x) = <p_n, p_n>_mu + x^3 * 2 (s1 + s2).
Poly p_s_poly(const Constraints& k, const crypto::secp256k1::Scalar& mu);
// c_l(x) = x^2 * 2 Cc + x^0 * (-lambda, ..., -lambda^15, 0) (dimension 16).
VecPoly c_l_poly(const Constraints& k, const crypto::secp256k1::Scalar& lambda);
// The norm argument's linear weights (32): beta tau^-1, beta tau^(1,2,3,5,6,7),
// c_l(tau), then 9 zeros.
std::vector<crypto::secp256k1::Scalar> wnla_c(const Constraints& k,
                                              const crypto::secp256k1::Scalar& lambda,
                                              const crypto::secp256k1::Scalar& beta,
                                              const crypto::secp256k1::Scalar& tau);
// v_hat = 2 sum_k lambda^(16k) V_k.
crypto::secp256k1::Point v_hat_point(const ValueCommitments& commitments,
                                     const crypto::secp256k1::Scalar& lambda);

// The challenges of one proof, as the transcript gives them (mu = rho^2).
struct Challenges {
    crypto::secp256k1::Scalar alpha, rho, lambda, beta, delta, mu, tau;
};

// P = p_s(tau) G + <p_n(tau), G_vec> + tau^-1 D + delta B + tau A + tau^2 C
// + tau^3 v_hat, as public terms (points and scalars) for one variable-time
// sum; folded_commitment is that sum.
std::pair<std::vector<crypto::secp256k1::Point>, std::vector<crypto::secp256k1::Scalar>>
folded_commitment_terms(const ValueCommitments& commitments, const RangeProof& proof,
                        const Constraints& k, const Challenges& ch);
crypto::secp256k1::Point folded_commitment(const ValueCommitments& commitments,
                                           const RangeProof& proof, const Constraints& k,
                                           const Challenges& ch);

// The circuit's commitment layout; constant-time in every scalar. Only the
// blinding positions set in `used` (bit i for r_i) enter the sum: which
// positions a blinding vector leaves zero is public.
crypto::secp256k1::Point commit_layout(std::span<const crypto::secp256k1::Scalar> r,
                                       std::uint8_t used,
                                       std::span<const crypto::secp256k1::Scalar> l,
                                       std::span<const crypto::secp256k1::Scalar> n);

// ---- The prover's polynomials ------------------------------------------------

// The blinding vectors of A, B and C. Their zeros (r^A at 3, 6, 7; r^B at 4,
// 7; r^C at 2, 5, 6, 7) keep the blinding out of the x^3 coefficient and of
// the degrees above x^6 in the norm relation.
inline constexpr std::uint8_t kUsedA = 0b0011'0111;
inline constexpr std::uint8_t kUsedB = 0b0110'1111;
inline constexpr std::uint8_t kUsedC = 0b0001'1011;

// The secret inputs of the polynomials, all as scalars.
struct ProverVectors {
    std::span<const crypto::secp256k1::Scalar> digits;          // d, 142
    std::span<const crypto::secp256k1::Scalar> multiplicities;  // m, 16
    std::span<const crypto::secp256k1::Scalar> reciprocals;     // e_p = (alpha + d_p)^-1, 142
    std::span<const crypto::secp256k1::Scalar> r_a, r_b, r_c;   // 8 each
    std::span<const crypto::secp256k1::Scalar> ls;              // 16
    std::span<const crypto::secp256k1::Scalar> ns;              // 142
};

// l_poly(x) = x^-1 ls + x m, n_poly(x) = x^-1 ns + x (d + Bc) + x^2 (e + Ac),
// t(x) = x^-1 r^D + delta r^B + x r^A + x^2 r^C + x^3 (o, m', 0, ...), with
// o = 2 sum lambda^(16k) v_k and m' = 2 sum lambda^(16k) r_k, and r^D solved
// so that the norm relation holds in every degree but x^3; x^3 holds by
// itself exactly when the witness is valid. Wiped when dropped.
struct ProverPolys {
    SecretScalars r_d;  // 8
    VecPoly l_poly{kMultiplicities};
    VecPoly n_poly{kDigitCount};
    std::array<Poly, kBlindingLen> t;
};
// Verification "range beta challenge is zero" when beta is zero.
error::Result<ProverPolys> prover_polys(const RangeWitness& witness, const ProverVectors& vectors,
                                        const Constraints& k, const Challenges& ch);

// Both sides of the norm relation: left t_0 + p_s, right
// sum_i beta x^(f_i) t_(i+1) + <c_l, l_poly> + <n_poly, n_poly>_mu with
// f = (-1, 1, 2, 3, 5, 6, 7).
std::pair<Poly, Poly> norm_relation(const ProverPolys& polys, const Constraints& k,
                                    const Challenges& ch);

}  // namespace ve_capsule::range_circuit
