/*
 * Builds and checks the proof that goes with an encrypted scalar x. Sealing splits x and its
 * complement into limbs, encrypts the limbs of x to y, commits to both sets, and adds carry, range
 * and linking proofs. One running transcript ties these together: it absorbs the statement,
 * supplies the range proof's challenges, and then yields the single challenge c that both sigma
 * responses answer. Verification replays the transcript in the same order, so a step moved on one
 * side must move on the other. Both sides run the same degeneracy screens, sealing at its end and
 * verification before any algebra.
 */
#include "ve_capsule/sealing/assembly.hpp"

#include <utility>

#include "crypto/declassify.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/proofs/challenges.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/draw.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/sealing/nonce_binding.hpp"
#include "ve_capsule/sealing/pedersen.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"
#include "ve_capsule/scalars.hpp"
#include "ve_capsule/screens/screens.hpp"
#include "ve_capsule/sealing/statement.hpp"

namespace ve_capsule::assembly {

namespace sp = crypto::secp256k1;
using limbs::kLimbCount;
using sp::Point;
using sp::Scalar;

namespace {

StatementView statement_of(const Proof& proof, const Point& x, const Point& y) {
    return {x,
            y,
            proof.ciphertexts,
            proof.limb_commitments,
            proof.complement_commitments,
            proof.carry_commitment.carry_commitments};
}

RangeProofView range_view(const range_circuit::RangeProof& rp) {
    return {{rp.a, rp.b, rp.c, rp.d}, rp.norm.x, rp.norm.r, rp.norm.l, rp.norm.n};
}

// The screens of a finished core, over its published masks and commitments.
std::optional<std::string_view> core_screens(const Proof& proof, bool basic_mask_screen) {
    const auto mask = basic_mask_screen ? degenerate_elgamal_mask_basic(proof.ciphertexts)
                                        : degenerate_elgamal_mask(proof.ciphertexts);
    // The first finding wins, so a capsule with both a bad mask and a bad commitment reports the
    // mask.
    if (mask) return mask;
    return degenerate_pedersen_commitment(proof.limb_commitments, proof.complement_commitments,
                                          proof.carry_commitment.carry_commitments);
}

}  // namespace

error::Result<SealedCore> seal(const Scalar& x, const Point& y, const context::Context& context,
                               crypto::RandomSource& rng) {
    // The same check runs in verification; only the error kind passed in differs, so a bad key is
    // an input error here and a verification error there.
    if (auto ok = reject_degenerate_recovery_key(y, error::Error::DegenerateInput); !ok)
        return std::unexpected(ok.error());
    // The binding bytes are fetched once, before any randomness is drawn, and then feed both the
    // statement transcript and the linking nonce binding.
    auto binding = checked_binding_bytes(context);
    if (!binding) return std::unexpected(binding.error());
    const crypto::ByteView domain = context.domain();

    // The limbs of x and of its complement n - 1 - x; the complement scalar
    // itself is wiped at once.
    const limbs::LimbVector m = limbs::decompose_secret(x);
    limbs::LimbVector m_bar;
    {
        // Zero minus one wraps to n - 1, the largest scalar, so x = 0 gives n - 1, x = 5 gives n -
        // 6 and x = n - 1 gives 0. The inner scope ends the life of x_bar as soon as its limbs
        // exist.
        Scalar x_bar = (Scalar::zero() - Scalar::one()) - x;
        m_bar = limbs::decompose_secret(x_bar);
    }

    SealedCore out;
    Proof& proof = out.proof;
    proof.ciphertexts.reserve(kLimbCount);
    proof.limb_commitments.reserve(kLimbCount);
    proof.complement_commitments.reserve(kLimbCount);
    // s blinds the commitments to the limbs of x and t those to the complement limbs; masks holds
    // the encryption masks. All four are indexed by limb.
    SecretScalars values, masks, s, t;
    // Each vector gets exactly kLimbCount entries below, so reserving that many keeps the secrets
    // from being moved to a larger buffer halfway through.
    for (SecretScalars* v : {&values, &masks, &s, &t}) v->reserve(kLimbCount);
    for (std::size_t i = 0; i < kLimbCount; ++i) {
        values.push_back(Scalar::from_u64(m[i]));
        s.push_back(draw::canonical_scalar(rng));
        proof.limb_commitments.push_back(pedersen::Commitment::point_of(values.back(), s.back()));
        t.push_back(draw::canonical_scalar(rng));
        proof.complement_commitments.push_back(
            pedersen::Commitment::point_of(Scalar::from_u64(m_bar[i]), t.back()));
        // The limb encrypted here is the one committed to with s[i]. The returned mask is kept
        // because the linking proof needs it along with the value and the blinding.
        auto ct = elgamal::LimbCiphertext::encrypt(m[i], y, rng);
        if (!ct) return std::unexpected(ct.error());
        proof.ciphertexts.push_back(ct->first);
        masks.push_back(ct->second);
    }

    // s and t are still needed after this call, as blindings in the range witness, so neither may
    // be given up yet.
    auto carry = carry::carry_commit(x, s, t, rng);
    if (!carry) return std::unexpected(carry.error());
    proof.carry_commitment = carry->commitment;

    out.commitment = msm::generator_mul(x);
    // X is the capsule's public commitment.
    crypto::declassify(&out.commitment, sizeof out.commitment);
    const StatementView statement = statement_of(proof, out.commitment, y);
    crypto::Sha256 running = statement_transcript_with_binding(statement, domain, *binding);

    {
        // The witness is one flat list: the limbs of x, then the complement limbs, then the
        // carries. Complement limb 3 sits at kLimbCount + 3 and carry 0 at 2 * kLimbCount. This
        // order must match the argument order of range_statement, or values would be paired with
        // the wrong commitments.
        range_circuit::RangeWitness witness;
        for (std::size_t i = 0; i < kLimbCount; ++i) {
            witness.values[i] = m[i];
            witness.blindings[i] = s[i];
            witness.values[kLimbCount + i] = m_bar[i];
            witness.blindings[kLimbCount + i] = t[i];
        }
        for (std::size_t j = 0; j < carry::kCarryCount; ++j) {
            witness.values[2 * kLimbCount + j] = carry->witness.carries[j];
            witness.blindings[2 * kLimbCount + j] = carry->witness.blindings[j];
        }
        // The carry witness is not needed past the range proof.
        SecretScalars().swap(carry->witness.blindings);
        // sizeof covers the carries only while they are stored in place; with a heap container
        // this would wipe the handle and not the contents.
        crypto::wipe(carry->witness.carries.data(), sizeof carry->witness.carries);

        const range_circuit::ValueCommitments v =
            range_statement(proof.limb_commitments, proof.complement_commitments,
                            proof.carry_commitment.carry_commitments);
        // The challenges work on the running transcript itself, which is why c, drawn from it
        // later, also depends on the range proof.
        range_circuit::TranscriptChallenges challenges(running);
        auto range = range_circuit::prove(v, witness, challenges, rng);
        if (!range) return std::unexpected(range.error());
        proof.range_proof = std::move(*range);
    }
    // The range witness was the last use of t, so it is released before the linking step.
    SecretScalars().swap(t);

    // This needs the finished range proof and the carry announcements, so it cannot move above
    // either.
    const crypto::Bytes nonce_binding =
        linking_nonce_binding(statement, domain, *binding, proof.carry_commitment.announcements,
                              range_view(proof.range_proof));
    // values, masks and s are handed over here and must not be read afterwards. The range proof
    // has to come first because its witness copies s.
    auto link = linking::linking_commit_owned(std::move(values), std::move(masks), std::move(s), y,
                                              nonce_binding, rng);
    if (!link) return std::unexpected(link.error());
    proof.linking_commitment = link->commitment;

    // Both commitments must be fixed before c is drawn; a prover who knew c first could choose
    // them to fit.
    const Scalar c = sigma_challenge(running, proof.carry_commitment, proof.linking_commitment);
    // respond consumes the state, so each set of nonces answers one challenge. Answers to two
    // different challenges under the same nonces would reveal the secrets.
    proof.carry_responses = std::move(carry->state).respond(c);
    proof.linking_responses = std::move(link->state).respond(c);

    // Uses the same mask profile as verify, so a core that the verifier's screens would refuse is
    // reported here as degenerate and not returned.
    if (const auto text = core_screens(proof, false)) return error::degenerate(*text);
    return out;
}

// The flag selects only which mask screen runs; the transcript and the equations are the same for
// both profiles.
error::Result<void> verify_with_mask_profile(const Proof& proof, const Point& x, const Point& y,
                                             const context::Context& context,
                                             bool basic_mask_screen) {
    if (auto ok = reject_degenerate_recovery_key(y, error::Error::Verification); !ok) return ok;
    // The counts are settled before the screens, the transcript and the range statement read these
    // lists.
    if (proof.ciphertexts.size() != kLimbCount || proof.limb_commitments.size() != kLimbCount ||
        proof.complement_commitments.size() != kLimbCount ||
        proof.carry_commitment.carry_commitments.size() != carry::kCarryCount)
        return error::verification("proof shape mismatch");
    if (const auto text = core_screens(proof, basic_mask_screen)) return error::verification(*text);

    auto running = statement_transcript(statement_of(proof, x, y), context);
    if (!running) return std::unexpected(running.error());
    const range_circuit::ValueCommitments v =
        range_statement(proof.limb_commitments, proof.complement_commitments,
                        proof.carry_commitment.carry_commitments);
    range_circuit::TranscriptChallenges challenges(*running);
    msm::PublicTerms terms;
    // This collects the terms of the range proof's last equation without summing them; a failure
    // found on the way returns at once.
    if (auto ok = range_circuit::verify_terms(v, proof.range_proof, challenges, challenges, terms);
        !ok)
        return ok;
    const Scalar c = sigma_challenge(*running, proof.carry_commitment, proof.linking_commitment);
    // The range proof's final sum (weight 1) and the weighted sigma equations
    // in one public sum: its terms share the commitments and the generators.
    // c binds the range proof, so the sigma weights are drawn after it is
    // fixed. If the joint sum is not the identity, each part is checked
    // alone, in the order of the errors.
    const std::size_t range_count = terms.points.size();
    // Success needs both the append and the identity sum. If either fails, control falls through
    // to the separate checks, and the sigma check then gives the final result.
    if (append_sigma_batch_terms(proof, x, y, c, terms) && terms.sum().is_identity()) return {};
    if (!msm::msm_vartime_public(std::span(terms.points).first(range_count),
                                 std::span(terms.scalars).first(range_count))
             .is_identity())
        return error::verification("norm base equation failed");
    return verify_sigma_algebra(proof, x, y, c);
}

error::Result<void> verify(const Proof& proof, const Point& x, const Point& y,
                           const context::Context& context) {
    return verify_with_mask_profile(proof, x, y, context, false);
}

// Runs the same context check that seal starts with, so a caller can learn of a bad context before
// doing any sealing work.
error::Result<crypto::Bytes> validate_context_limits(const composite::SealContext& context) {
    return checked_binding_bytes(context);
}

}  // namespace ve_capsule::assembly
