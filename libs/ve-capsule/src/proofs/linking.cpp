/*
 * Sigma protocol showing that limb ciphertexts (E_k, D_k), limb commitments Com_k and the point C
 * carry the same limb values. linking_commit_owned derives the nonces, publishes the announcements
 * and hands witness and nonces to a LinkingProverState, whose respond answers one challenge.
 * linking_verify checks three equations per limb and one for C. append_weighted_linking_terms
 * folds those equations into a single sum for a batched check.
 */
#include "ve_capsule/proofs/linking.hpp"

#include <algorithm>
#include <limits>

#include "crypto/declassify.hpp"
#include "crypto/sha256.hpp"
#include "fatal.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/msm.hpp"

namespace ve_capsule::linking {

namespace sp = crypto::secp256k1;
using limbs::kLimbCount;
using sp::Point;
using sp::Scalar;

// The six lists have the same type, so a swapped argument would still compile. respond pairs alpha
// with the limb values, beta with the mask scalars and gamma with the blindings.
LinkingProverState::LinkingProverState(SecretScalars alpha_nonces, SecretScalars beta_nonces,
                                       SecretScalars gamma_nonces, SecretScalars limb_values,
                                       SecretScalars mask_scalars, SecretScalars blindings)
    : alpha_nonces_(std::move(alpha_nonces)),
      beta_nonces_(std::move(beta_nonces)),
      gamma_nonces_(std::move(gamma_nonces)),
      limb_values_(std::move(limb_values)),
      mask_scalars_(std::move(mask_scalars)),
      blindings_(std::move(blindings)) {}

// May be called on an rvalue only, as it uses the state up. Two answers from the same nonce would
// reveal the witness, because z - z' = (e - e') * witness.
LinkingResponses LinkingProverState::respond(const Scalar& e) && {
    auto answer = [&e](const SecretScalars& nonces, const SecretScalars& witnesses) {
        const std::size_t n = std::min(nonces.size(), witnesses.size());
        std::vector<Scalar> z;
        z.reserve(n);
        for (std::size_t k = 0; k < n; ++k) z.push_back(nonces[k] + e * witnesses[k]);
        // The responses are published.
        crypto::declassify(z.data(), z.size() * sizeof(Scalar));
        return z;
    };
    LinkingResponses out{answer(alpha_nonces_, limb_values_), answer(beta_nonces_, mask_scalars_),
                         answer(gamma_nonces_, blindings_)};
    // The swap comes after all three answers are computed. Each temporary takes over the old
    // contents and is destroyed at once, so a further call would find empty lists and return empty
    // responses.
    for (SecretScalars* list : {&alpha_nonces_, &beta_nonces_, &gamma_nonces_, &limb_values_,
                                &mask_scalars_, &blindings_})
        SecretScalars().swap(*list);
    return out;
}

// One seed serves all nonces of a proof, so label and index have to tell them apart. Two limbs may
// well hold the same value, for example 0, and without the index their nonces would be equal too.
Scalar statement_bound_nonce(const crypto::ByteArray<32>& seed, std::string_view label,
                             std::uint32_t index, const Scalar& witness, crypto::ByteView binding) {
    crypto::SecretArray<32> witness_bytes(witness.to_bytes());
    const crypto::ByteArray<4> index_bytes = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    // The counter goes into the hash as one byte, so 256 values are all it can tell apart. The
    // seed belongs to the caller, and there is no new one to draw when they run out.
    for (unsigned counter = 0; counter < 256; ++counter) {
        crypto::Sha256 h;
        absorb_nonce_field(h, "ve-capsule.linking-sigma.nonce.v1");
        absorb_nonce_field(h, binding);
        absorb_nonce_field(h, seed);
        absorb_nonce_field(h, label);
        absorb_nonce_field(h, index_bytes);
        absorb_nonce_field(h, witness_bytes.view());
        const std::uint8_t c = static_cast<std::uint8_t>(counter);
        absorb_nonce_field(h, crypto::ByteView(&c, 1));
        crypto::ByteArray<32> digest = h.finalize();
        Scalar k = Scalar::from_bytes_reduce(digest);
        crypto::wipe(digest);
        // A zero candidate is thrown away; that it was zero says nothing of
        // the nonce that is kept.
        if (!crypto::declassified(k.is_zero())) return k;
    }
    detail::fatal("linking nonce derivation exhausted 256 nonzero retries");
}

// Takes the witness lists by value and moves them into the prover state, so the caller keeps no
// second copy of what it moves in.
error::Result<LinkingCommit> linking_commit_owned(SecretScalars limb_values,
                                                  SecretScalars mask_scalars,
                                                  SecretScalars blindings, const Point& y,
                                                  crypto::ByteView binding,
                                                  crypto::RandomSource& rng) {
    if (limb_values.size() != kLimbCount || mask_scalars.size() != kLimbCount ||
        blindings.size() != kLimbCount)
        return error::degenerate("linking sigma: witness count != L");
    const auto& w = limbs::limb_weights();
    crypto::SecretArray<32> seed;
    rng.fill(seed.span());

    SecretScalars ta, tb, tg;
    LinkingCommitment com;
    Scalar sum;
    const Point& h = generators::h();
    for (std::size_t k = 0; k < kLimbCount; ++k) {
        const auto idx = static_cast<std::uint32_t>(k);
        ta.push_back(statement_bound_nonce(seed.array(), "alpha", idx, limb_values[k], binding));
        tb.push_back(statement_bound_nonce(seed.array(), "beta", idx, mask_scalars[k], binding));
        tg.push_back(statement_bound_nonce(seed.array(), "gamma", idx, blindings[k], binding));
        // The announcements repeat the shape of the statement with nonces in place of witnesses:
        // T_E = beta G, T_D = alpha G + beta Y, T_C = alpha G + gamma H. Using the same alpha in
        // T_D and T_C, and the same beta in T_E and T_D, is what ties the legs together.
        Point te = sp::mul_base(tb[k]);
        Point td = sp::mul_base_add(ta[k], y, tb[k]);
        Point tc = sp::mul_base_add(ta[k], h, tg[k]);
        // The announcements are published.
        for (Point* p : {&te, &td, &tc}) crypto::declassify(p, sizeof *p);
        com.mask_announcements.push_back(te);
        com.data_announcements.push_back(td);
        com.commitment_announcements.push_back(tc);
        // The C leg gets no nonce of its own. Its nonce is the weighted sum of the alphas, so the
        // verifier can build its response from z_alpha alone.
        sum += w[k] * ta[k];
    }
    com.sum_announcement = sp::mul_base(sum);
    crypto::declassify(&com.sum_announcement, sizeof com.sum_announcement);
    // The verifier's acc equals sum + e times the weighted limb total, and acc and e are public,
    // so a leftover sum would reveal that total.
    sum.wipe();
    return LinkingCommit{
        LinkingProverState(std::move(ta), std::move(tb), std::move(tg), std::move(limb_values),
                           std::move(mask_scalars), std::move(blindings)),
        std::move(com)};
}

error::Result<void> linking_verify(std::span<const elgamal::LimbCiphertext> ciphertexts,
                                   std::span<const Point> limb_commitments, const Point& c,
                                   const Point& y, const LinkingCommitment& commitment,
                                   const LinkingResponses& responses, const Scalar& e) {
    // Every list must have one entry per limb before the loop below indexes them all with the same
    // k.
    for (std::size_t n :
         {ciphertexts.size(), limb_commitments.size(), commitment.mask_announcements.size(),
          commitment.data_announcements.size(), commitment.commitment_announcements.size(),
          responses.z_alpha.size(), responses.z_beta.size(), responses.z_gamma.size()})
        if (n != kLimbCount) return error::verification("linking sigma: shape mismatch");

    const auto& w = limbs::limb_weights();
    const Point& h = generators::h();
    const Point& g = Point::generator();
    const Scalar minus_e = e.negate();
    Scalar acc;
    auto holds = [](std::initializer_list<Point> pts, std::initializer_list<Scalar> sc,
                    const Point& want) {
        return msm::msm_vartime_public(std::span(pts.begin(), pts.size()),
                                       std::span(sc.begin(), sc.size())) == want;
    };
    for (std::size_t k = 0; k < kLimbCount; ++k) {
        const Scalar& za = responses.z_alpha[k];
        const Scalar& zb = responses.z_beta[k];
        const Scalar& zg = responses.z_gamma[k];
        // Since zb = beta + e*b and E_k = b G, the term in e cancels and beta G is left. For beta
        // = 5, b = 3, e = 2: zb = 11 and 11 G - 2 * 3 G = 5 G.
        if (!holds({g, ciphertexts[k].e}, {zb, minus_e}, commitment.mask_announcements[k]))
            return error::verification("linking sigma: E_k leg failed");
        // Reuses zb from the E_k leg, so the mask in D_k has to be the one in E_k; za returns in
        // the Com_k leg and binds the limb value in the same way.
        if (!holds({g, y, ciphertexts[k].d}, {za, zb, minus_e}, commitment.data_announcements[k]))
            return error::verification("linking sigma: D_k leg failed");
        if (!holds({g, h, limb_commitments[k]}, {za, zg, minus_e},
                   commitment.commitment_announcements[k]))
            return error::verification("linking sigma: Com_k leg failed");
        acc += w[k] * za;
    }
    // acc is the weighted sum of the z_alpha, so this holds when C is G times the weighted sum of
    // the very limbs proven above.
    if (!holds({g, c}, {acc, minus_e}, commitment.sum_announcement))
        return error::verification("linking sigma: C leg failed");
    return {};
}

// Batched form of linking_verify: the added terms sum to the identity when its equations hold. A
// false return comes before the first add and leaves out as it was. The weights must be beyond the
// prover's prediction, otherwise errors in separate legs could cancel.
bool append_weighted_linking_terms(std::span<const elgamal::LimbCiphertext> ciphertexts,
                                   std::span<const Point> limb_commitments, const Point& c,
                                   const Point& y, const LinkingCommitment& commitment,
                                   const LinkingResponses& responses, const Scalar& e,
                                   std::span<const Scalar> weights, msm::PublicTerms& out) {
    for (std::size_t n :
         {ciphertexts.size(), limb_commitments.size(), commitment.mask_announcements.size(),
          commitment.data_announcements.size(), commitment.commitment_announcements.size(),
          responses.z_alpha.size(), responses.z_beta.size(), responses.z_gamma.size()})
        if (n != kLimbCount) return false;
    if (weights.size() < kLinkingEquations) return false;

    // Limb k's three legs take the weights u = weights[3k], v = weights[3k +
    // 1] and t = weights[3k + 2], the C leg the last one; every announcement
    // is taken negated with its weight alone, so that a weight of 128 bits
    // stays one:
    //   u (zb G - e E_k - T_E,k) + v (za G + zb Y - e D_k - T_D,k)
    //     + t (za G + zg H - e Com_k - T_C,k),   f (acc G - e C - T_C).
    const auto& w = limbs::limb_weights();
    Scalar on_g, on_h, on_y, acc;
    for (std::size_t k = 0; k < kLimbCount; ++k) {
        const Scalar& u = weights[3 * k];
        const Scalar& v = weights[3 * k + 1];
        const Scalar& t = weights[3 * k + 2];
        const Scalar& za = responses.z_alpha[k];
        const Scalar& zb = responses.z_beta[k];
        // G occurs in all three legs of a limb: u zb from E_k, v za from D_k and t za from Com_k.
        // Coefficients of G, H and Y are gathered over the loop, so each of these points enters
        // the sum once. With 11 limbs that makes 6 * 11 + 5 = 71 terms.
        on_g += u * zb + (v + t) * za;
        on_y += v * zb;
        on_h += t * responses.z_gamma[k];
        acc += w[k] * za;
        out.add(ciphertexts[k].e, (e * u).negate());
        out.add(commitment.mask_announcements[k].negate(), u);
        out.add(ciphertexts[k].d, (e * v).negate());
        out.add(commitment.data_announcements[k].negate(), v);
        out.add(limb_commitments[k], (e * t).negate());
        out.add(commitment.commitment_announcements[k].negate(), t);
    }
    // Index 33 for 11 limbs, right after the three weights of each limb.
    const Scalar& f = weights[3 * kLimbCount];
    // Has to wait for the end of the loop, since acc is complete only then.
    on_g += f * acc;
    out.add(c, (e * f).negate());
    out.add(commitment.sum_announcement.negate(), f);
    out.add(Point::generator(), on_g);
    out.add(generators::h(), on_h);
    out.add(y, on_y);
    return true;
}

}  // namespace ve_capsule::linking
