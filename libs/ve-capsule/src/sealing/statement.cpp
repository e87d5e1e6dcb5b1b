#include "ve_capsule/sealing/statement.hpp"

#include <algorithm>

#include "ve_capsule/codec.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/params.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::assembly {

namespace sp = crypto::secp256k1;
using dleq::absorb_nonce_field;
using sp::Point;
using sp::Scalar;

namespace {

void absorb_count(crypto::Sha256& h, std::size_t count) {
    h.update(transcript::frame_length(count));
}

// A count, then each point framed; the points are public, so they are
// encoded together with one shared inversion.
void absorb_points(crypto::Sha256& h, std::span<const Point> points) {
    absorb_count(h, points.size());
    for (const auto& e : codec::encode_points_public(points)) absorb_nonce_field(h, e);
}

void absorb_point(crypto::Sha256& h, const Point& p) {
    absorb_nonce_field(h, codec::encode_points_public(std::span(&p, 1))[0]);
}

void absorb_u16(crypto::Sha256& h, std::uint32_t v) {
    const crypto::ByteArray<2> b = {static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v)};
    absorb_nonce_field(h, b);
}

}  // namespace

error::Result<crypto::Bytes> checked_binding_bytes(const context::Context& context) {
    const crypto::ByteView domain = context.domain();
    if (domain.empty()) return error::degenerate("context domain is empty");
    if (domain.size() > context::kMaxDomainLen)
        return error::degenerate("context domain is too large");
    auto binding = context.binding_bytes();
    if (!binding) return error::degenerate("context binding_bytes failed");
    if (binding->size() > context::kMaxBindingLen)
        return error::degenerate("context binding is too large");
    return std::move(*binding);
}

error::Result<crypto::Sha256> statement_transcript(const StatementView& statement,
                                                   const context::Context& context) {
    auto binding = checked_binding_bytes(context);
    if (!binding) return std::unexpected(binding.error());
    return statement_transcript_with_binding(statement, context.domain(), *binding);
}

crypto::Sha256 statement_transcript_with_binding(const StatementView& statement,
                                                 crypto::ByteView domain,
                                                 crypto::ByteView binding) {
    crypto::Sha256 h;
    absorb_nonce_field(h, kProtocolLabel);
    const std::uint8_t version = 0x01;
    absorb_nonce_field(h, crypto::ByteView(&version, 1));
    const params::Params& profile = params::kV1;
    for (std::uint32_t v :
         {256u, profile.limb_bits, profile.limb_count, profile.digit_base, profile.digits_per_limb})
        absorb_u16(h, v);
    absorb_nonce_field(h, sp::kOrderBytes);
    absorb_nonce_field(h, domain);
    absorb_nonce_field(h, binding);
    absorb_point(h, statement.x);
    absorb_point(h, statement.y);
    absorb_point(h, generators::h());
    absorb_nonce_field(h, range_circuit::frozen_generators().digest);

    const auto& weights = limbs::limb_weights();
    absorb_count(h, weights.size());
    for (const Scalar& w : weights) absorb_nonce_field(h, w.to_bytes());

    std::vector<Point> ct_points;
    ct_points.reserve(2 * statement.ciphertexts.size());
    for (const auto& ct : statement.ciphertexts) {
        ct_points.push_back(ct.e);
        ct_points.push_back(ct.d);
    }
    absorb_count(h, statement.ciphertexts.size());
    for (const auto& e : codec::encode_points_public(ct_points)) absorb_nonce_field(h, e);
    absorb_points(h, statement.limb_commitments);
    absorb_points(h, statement.complement_commitments);
    absorb_points(h, statement.carry_points);
    return h;
}

range_circuit::ValueCommitments range_statement(std::span<const Point> limb_commitments,
                                                std::span<const Point> complement_commitments,
                                                std::span<const Point> carry_commitments) {
    range_circuit::ValueCommitments out;  // identity points
    std::size_t slot = 0;
    for (auto list : {limb_commitments, complement_commitments, carry_commitments})
        for (const Point& p : list) {
            if (slot == out.size()) return out;
            out[slot++] = p;
        }
    return out;
}

Scalar sigma_challenge(crypto::Sha256& running, const carry::CarryCommitment& carry,
                       const linking::LinkingCommitment& linking) {
    absorb_points(running, carry.announcements);
    absorb_points(running, linking.mask_announcements);
    absorb_points(running, linking.data_announcements);
    absorb_points(running, linking.commitment_announcements);
    absorb_point(running, linking.sum_announcement);
    return transcript::Transcript::derive_labeled("sigma.x", running.finalize());
}

namespace {

// The weights of the batched sigma check, 128 bits each: SHA-256 of a label,
// c and every response gives a seed, and SHA-256 of the seed and a counter
// gives two weights per block. c is itself the hash of the statement and of
// every announcement, so the weights are fixed only once everything the
// equations read is fixed. If some equation fails, its discrepancy D is a
// point of prime order n; with the other weights held, at most one value of
// its weight cancels the rest of the sum, so a prover passes a false proof
// with probability at most 2^-128 per hash it tries.
std::vector<Scalar> sigma_batch_weights(const Proof& proof, const Scalar& c, std::size_t count) {
    crypto::Sha256 h;
    absorb_nonce_field(h, "ve-capsule.sigma-batch-weights");
    absorb_nonce_field(h, c.to_bytes());
    for (const std::vector<Scalar>* list :
         {&proof.carry_responses, &proof.linking_responses.z_alpha,
          &proof.linking_responses.z_beta, &proof.linking_responses.z_gamma}) {
        absorb_count(h, list->size());
        for (const Scalar& z : *list) absorb_nonce_field(h, z.to_bytes());
    }
    const crypto::Digest32 seed = h.finalize();
    std::vector<Scalar> out;
    out.reserve(count + 1);
    for (std::uint32_t block = 0; out.size() < count; ++block) {
        h.update(seed);
        h.update(transcript::frame_length(block));
        const crypto::Digest32 d = h.finalize();
        for (std::size_t half = 0; half < 2; ++half) {
            crypto::ByteArray<32> b{};
            std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(16 * half), 16, b.begin() + 16);
            out.push_back(Scalar::from_bytes_reduce(b));
        }
    }
    out.resize(count);
    return out;
}

}  // namespace

bool append_sigma_batch_terms(const Proof& proof, const Point& x, const Point& y, const Scalar& c,
                              msm::PublicTerms& out) {
    const std::vector<Scalar> weights =
        sigma_batch_weights(proof, c, limbs::kLimbCount + linking::kLinkingEquations);
    const std::span<const Scalar> w(weights);
    msm::PublicTerms terms;
    if (!carry::append_weighted_carry_terms(proof.limb_commitments, proof.complement_commitments,
                                            proof.carry_commitment, proof.carry_responses, c,
                                            w.first(limbs::kLimbCount), terms) ||
        !linking::append_weighted_linking_terms(proof.ciphertexts, proof.limb_commitments, x, y,
                                                proof.linking_commitment, proof.linking_responses,
                                                c, w.subspan(limbs::kLimbCount), terms))
        return false;
    out.points.insert(out.points.end(), terms.points.begin(), terms.points.end());
    out.scalars.insert(out.scalars.end(), terms.scalars.begin(), terms.scalars.end());
    return true;
}

error::Result<void> verify_sigma_algebra(const Proof& proof, const Point& x, const Point& y,
                                         const Scalar& c) {
    // Every carry and linking equation at once, each weighted (see
    // sigma_batch_weights), in one public sum that is the identity when they
    // all hold. Where it is not (or a shape is off), the equations are
    // checked one by one below, which names the first that fails.
    msm::PublicTerms terms;
    if (append_sigma_batch_terms(proof, x, y, c, terms) && terms.sum().is_identity()) return {};
    if (auto ok = carry::carry_verify(proof.limb_commitments, proof.complement_commitments,
                                      proof.carry_commitment, proof.carry_responses, c);
        !ok)
        return ok;
    return linking::linking_verify(proof.ciphertexts, proof.limb_commitments, x, y,
                                   proof.linking_commitment, proof.linking_responses, c);
}

}  // namespace ve_capsule::assembly
