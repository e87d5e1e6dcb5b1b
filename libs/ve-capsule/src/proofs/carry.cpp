/*
 * Proves that two rows of limb commitments open to limbs that add up, with carries, to the limbs
 * of n - 1. carry_commit runs the carry chain on x and n - 1 - x, commits to the carries and
 * announces one nonce per limb; respond answers the challenge with those nonces. carry_verify
 * rebuilds a residual point R_j per limb, which is a multiple of H alone when the limb balances.
 * append_weighted_carry_terms puts the same equations into one weighted sum.
 */
#include "ve_capsule/proofs/carry.hpp"

#include <algorithm>

#include "crypto/declassify.hpp"
#include "ve_capsule/draw.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/sealing/pedersen.hpp"

namespace ve_capsule::carry {

namespace sp = crypto::secp256k1;
using limbs::kLimbCount;
using sp::Point;
using sp::Scalar;

namespace {

constexpr std::uint32_t kLimbMask = limbs::kLimbBase - 1;

// -N_j * G for the limbs N of n - 1, computed once.
const std::array<Point, kLimbCount>& minus_n_limb_points() {
    static const std::array<Point, kLimbCount> points = [] {
        // 0 - 1 wraps in the scalar field to n - 1, the largest canonical scalar.
        const limbs::LimbVector n = limbs::decompose(Scalar::zero() - Scalar::one());
        std::array<Point, kLimbCount> out;
        for (std::size_t j = 0; j < kLimbCount; ++j)
            out[j] = sp::mul_base(Scalar::from_u64(n[j])).negate();
        return out;
    }();
    return points;
}

// 2^24 * P by doublings (public points only).
Point times_limb_base(Point p) {
    for (unsigned i = 0; i < limbs::kLimbBits; ++i) p = p.dbl();
    return p;
}

}  // namespace

// Consumes the state: both lists are emptied, so another call returns no responses. One nonce
// answered under two challenges would give w_j away as (z - z') / (c - c').
std::vector<Scalar> CarryProverState::respond(const Scalar& c) && {
    const std::size_t n = std::min(nonces_.size(), residual_blindings_.size());
    std::vector<Scalar> z;
    z.reserve(n);
    for (std::size_t j = 0; j < n; ++j) z.push_back(nonces_[j] + c * residual_blindings_[j]);
    // The responses are published.
    crypto::declassify(z.data(), z.size() * sizeof(Scalar));
    SecretScalars().swap(nonces_);
    SecretScalars().swap(residual_blindings_);
    return z;
}

error::Result<CarryCommit> carry_commit(const Scalar& x, std::span<const Scalar> s,
                                        std::span<const Scalar> t, crypto::RandomSource& rng) {
    if (s.size() != kLimbCount || t.size() != kLimbCount)
        return error::degenerate("carry chain: blinding count != L");
    const Scalar minus_one = Scalar::zero() - Scalar::one();
    const limbs::LimbVector a = limbs::decompose_secret(x);
    // x is at most n - 1, so this subtraction does not wrap, and the two limb rows add up to n - 1
    // as integers, not just modulo n. That is why the last carry has to be 0.
    const limbs::LimbVector b = limbs::decompose_secret(minus_one - x);
    const limbs::LimbVector n = limbs::decompose(minus_one);

    // The chain runs without a branch on the limbs; the two consistency
    // flags are declassified once it is done (for a scalar below n both are
    // always clear, so they reveal nothing).
    CarryWitness witness;
    std::uint32_t f = a[0] + b[0];
    std::uint32_t limb_bad = (f & kLimbMask) ^ n[0];
    for (std::size_t j = 1; j < kLimbCount; ++j) {
        // Two limbs below 2^24 plus a carry reach at most 2^25 - 1, so f fits in 32 bits and a
        // carry is 0 or 1. With both limbs 0xFFFFFF and a carry in of 1, f is 0x1FFFFFF: the low
        // part is 0xFFFFFF and the carry out is 1.
        witness.carries[j - 1] = f >> limbs::kLimbBits;
        f = witness.carries[j - 1] + a[j] + b[j];
        limb_bad |= (f & kLimbMask) ^ n[j];
    }
    std::uint32_t final_carry = f >> limbs::kLimbBits;
    // f depends on secret limbs, and its top part has to be taken as the final carry before it is
    // wiped.
    crypto::wipe(&f, sizeof f);
    if (crypto::declassified(limb_bad) != 0)
        return error::degenerate("carry chain: limb sum inconsistent with n-1");
    if (crypto::declassified(final_carry) != 0)
        return error::degenerate("carry chain: nonzero final carry");

    CarryCommitment commitment;
    for (std::size_t j = 0; j < kCarryCount; ++j) {
        // blindings[j] is rho_(j+1) in the formula below: it hides the carry out of limb j.
        witness.blindings.push_back(draw::canonical_scalar(rng));
        commitment.carry_commitments.push_back(pedersen::Commitment::point_of(
            Scalar::from_u64(witness.carries[j]), witness.blindings.back()));
    }

    // w_j = s_j + t_j + rho_j - 2^24 rho_(j+1), with rho_0 = rho_11 = 0.
    const Scalar base = Scalar::from_u64(limbs::kLimbBase);
    SecretScalars w, k;
    for (std::size_t j = 0; j < kLimbCount; ++j) {
        // The first limb has no carry in and the last has none out, so w_0 = s_0 + t_0 - 2^24
        // rho_1 and w_10 = s_10 + t_10 + rho_10.
        Scalar wj = s[j] + t[j];
        if (j >= 1) wj += witness.blindings[j - 1];
        if (j < kCarryCount) wj -= base * witness.blindings[j];
        w.push_back(wj);
    }
    for (std::size_t j = 0; j < kLimbCount; ++j) {
        // A zero nonce would announce the identity, which carry_verify rejects.
        auto kj = draw::nonzero_scalar(rng);
        if (!kj) return error::degenerate("carry residual nonce generation exhausted");
        k.push_back(*kj);
        Point tj = msm::msm(std::span<const Point>(&generators::h(), 1), std::span(&k.back(), 1));
        crypto::declassify(&tj, sizeof tj);  // an announcement is published
        commitment.announcements.push_back(tj);
    }
    return CarryCommit{std::move(commitment), CarryProverState(std::move(k), std::move(w)),
                       std::move(witness)};
}

error::Result<void> carry_verify(std::span<const Point> c, std::span<const Point> c_bar,
                                 const CarryCommitment& commitment,
                                 std::span<const Scalar> responses, const Scalar& challenge) {
    if (c.size() != kLimbCount || c_bar.size() != kLimbCount)
        return error::verification("carry chain: commitment count != L");
    const auto& kc = commitment.carry_commitments;
    const auto& ann = commitment.announcements;
    if (kc.size() != kCarryCount || ann.size() != kLimbCount || responses.size() != kLimbCount)
        return error::verification("carry chain: proof shape mismatch");
    if (std::any_of(ann.begin(), ann.end(), [](const Point& p) { return p.is_identity(); }))
        return error::verification("carry residual identity announcement");

    const auto& minus_n = minus_n_limb_points();
    const Scalar minus_c = challenge.negate();
    for (std::size_t j = 0; j < kLimbCount; ++j) {
        // For an honest prover the G parts cancel, since a_j + b_j + carry in - N_j - 2^24 * carry
        // out = 0, and R_j = w_j H is left.
        Point r = c[j].add_var(c_bar[j]).add_var(minus_n[j]);
        if (j >= 1) r = r.add_var(kc[j - 1]);
        if (j < kCarryCount) r = r.add_var(times_limb_base(kc[j]).negate());
        // z_j*H - c*R_j must be T_j.
        const Point pts[2] = {generators::h(), r};
        const Scalar sc[2] = {responses[j], minus_c};
        if (!(msm::msm_vartime_public(pts, sc) == ann[j]))
            return error::verification("carry residual Schnorr failed");
    }
    return {};
}

// The added terms sum to the identity when the limb equations hold. The shape checks come before
// the first add, so a false return leaves out untouched. The prover must not be able to predict
// the weights, or errors in different limbs could be made to cancel.
bool append_weighted_carry_terms(std::span<const Point> c, std::span<const Point> c_bar,
                                 const CarryCommitment& commitment,
                                 std::span<const Scalar> responses, const Scalar& challenge,
                                 std::span<const Scalar> weights, msm::PublicTerms& out) {
    const auto& kc = commitment.carry_commitments;
    const auto& ann = commitment.announcements;
    if (c.size() != kLimbCount || c_bar.size() != kLimbCount || kc.size() != kCarryCount ||
        ann.size() != kLimbCount || responses.size() != kLimbCount || weights.size() < kLimbCount)
        return false;
    if (std::any_of(ann.begin(), ann.end(), [](const Point& p) { return p.is_identity(); }))
        return false;
    // a_j (z_j H - c R_j - T_j) with R_j = C_j + Cbar_j - N_j G + K_(j-1) - 2^24 K_j:
    // H takes a_j z_j, G takes c a_j N_j, C_j and Cbar_j take -c a_j, K_j
    // takes c (2^24 a_j - a_(j+1)), and T_j is taken negated with a_j, so
    // that a weight of 128 bits stays one.
    const limbs::LimbVector n = limbs::decompose(Scalar::zero() - Scalar::one());
    const Scalar base = Scalar::from_u64(limbs::kLimbBase);
    Scalar on_h, on_g;
    for (std::size_t j = 0; j < kLimbCount; ++j) {
        const Scalar ca = challenge * weights[j];
        on_h += weights[j] * responses[j];
        on_g += ca * Scalar::from_u64(n[j]);
        out.add(c[j], ca.negate());
        out.add(c_bar[j], ca.negate());
        out.add(ann[j].negate(), weights[j]);
        // K_j occurs in two residuals, with -2^24 in R_j and +1 in R_(j+1), hence the two weights.
        // The bound on j also keeps weights[j + 1] in range.
        if (j < kCarryCount) out.add(kc[j], challenge * (base * weights[j] - weights[j + 1]));
    }
    out.add(generators::h(), on_h);
    out.add(Point::generator(), on_g);
    return true;
}

}  // namespace ve_capsule::carry
