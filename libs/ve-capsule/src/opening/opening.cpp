/*
 * Opens a capsule from authorizers' partials and the recipient's secret. contribute multiplies G
 * and every ciphertext's e by an authorizer's scalar and proves with one DLEQ proof that the same
 * scalar was used; Partial::verify rebuilds that statement from the capsule. unseal checks sizes,
 * combines the verified partials into one access mask per limb, adds the recipient's part,
 * subtracts the masks from the ciphertexts' d points and recovers the small limbs. The recomposed
 * scalar is returned only if it maps back to the capsule's commitment. Prover and verifier must
 * list bases, images and binding fields in the same order.
 */
#include "ve_capsule/opening/opening.hpp"

#include <algorithm>

#include "crypto/cursor.hpp"
#include "crypto/declassify.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/opening/limb_recovery.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/recovery/signature.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::opening {

namespace sp = crypto::secp256k1;

namespace {

constexpr std::string_view kContributionLabel = "ve-capsule.contribute-binding.v1";
constexpr std::uint64_t kLimbBound = std::uint64_t{1} << limbs::kLimbBits;

std::unexpected<error::Error> gate_not_in_capsule() {
    return error::degenerate("gate is not in the capsule's access-key set");
}

// The DLEQ statement's checks on its bases: G, then masks that the proof
// reader already refuses as the identity; kept for bases from anywhere else.
error::Result<void> check_bases(std::span<const Point> bases) {
    if (bases.empty()) return error::degenerate("DLEQ statement has no bases");
    for (const Point& b : bases) {
        if (b.is_identity()) return error::degenerate("DLEQ base is the identity");
    }
    return {};
}

void wipe_points(std::span<Point> points) {
    crypto::wipe(points.data(), points.size_bytes());
}

}  // namespace

// ---- Bytes --------------------------------------------------------------------

error::Result<crypto::Bytes> Partial::to_canonical_bytes() const {
    // The format has no length fields, so the counts must be exact: with eleven limbs, the gate,
    // the weight, 11 images and 12 commitments make 25 points.
    if (limb_images.size() != limbs::kLimbCount ||
        proof.commitments.size() != limbs::kLimbCount + 1)
        return error::degenerate("partial has a non-canonical segment count");
    crypto::ByteWriter w(kPartialSize);
    w.bytes(crypto::view(kPartialMagic)).u8(kPartialVersion);
    std::vector<Point> points{gate, weight};
    points.insert(points.end(), limb_images.begin(), limb_images.end());
    points.insert(points.end(), proof.commitments.begin(), proof.commitments.end());
    for (const auto& e : codec::encode_points_public(points)) w.bytes(e);
    w.bytes(proof.response.to_bytes());
    return std::move(w).take();
}

error::Result<Partial> Partial::from_canonical_bytes(crypto::ByteView bytes) {
    crypto::ByteReader r(bytes);
    auto magic = r.take(kPartialMagic.size());
    if (!magic || !std::ranges::equal(*magic, crypto::view(kPartialMagic)))
        return error::point_decode("partial: bad magic");
    auto version = r.u8();
    if (!version) return error::point_decode("partial: truncated header");
    if (*version != kPartialVersion) return error::point_decode("partial: unsupported version");

    std::vector<Point> points;
    points.reserve(kPartialPoints);
    for (std::size_t i = 0; i < kPartialPoints; ++i) {
        auto encoded = r.take(33);
        if (!encoded) return error::point_decode("partial: truncated point");
        auto p = codec::decode_point(*encoded);
        if (!p) return std::unexpected(p.error());
        points.push_back(*p);
    }
    auto z_bytes = r.array<32>();
    if (!z_bytes) return error::point_decode("partial: truncated response");
    auto z = Scalar::from_bytes(*z_bytes);
    if (!z) return error::point_decode("partial: non-canonical response (z >= n)");
    if (!r.at_end()) return error::point_decode("partial: trailing bytes");

    Partial out;
    out.gate = points[0];
    out.weight = points[1];
    // The slices mirror the writer's order: points 2 to 12 are the limb images and 13 onward the
    // commitments, the first of them for G.
    out.limb_images.assign(points.begin() + 2, points.begin() + 2 + limbs::kLimbCount);
    out.proof.commitments.assign(points.begin() + 2 + limbs::kLimbCount, points.end());
    out.proof.response = *z;
    // Encoding the result again and comparing it with the input leaves each partial a single byte
    // form, even if the point decoder were to take more than one form of a point.
    auto again = out.to_canonical_bytes();
    if (!again || !std::ranges::equal(*again, bytes))
        return error::point_decode("partial: non-canonical encoding");
    return out;
}

// ---- The DLEQ statement --------------------------------------------------------

std::vector<Point> dleq_bases(std::span<const elgamal::LimbCiphertext> ciphertexts) {
    // G comes first, so index 0 pairs with the weight and index k + 1 with limb k; contribute and
    // verify both rely on this.
    std::vector<Point> bases{Point::generator()};
    for (const auto& ct : ciphertexts) bases.push_back(ct.e);
    return bases;
}

crypto::Bytes contribution_binding(const CapsuleView& capsule, const Point& gate) {
    crypto::Bytes out;
    out.reserve(190 + capsule.domain.size() + capsule.context_binding.size());
    // contribute and verify both feed these fields, in this order, to the proof. The capsule's
    // data and the gate tie a proof to one gate of one capsule, so it does not carry over to
    // another.
    transcript::push_framed(out, kContributionLabel);
    transcript::push_framed(out, signature::core_digest(capsule.ciphertexts, capsule.commitment));
    transcript::push_framed(out, codec::encode_point(capsule.binding.aggregate_key));
    transcript::push_framed(out, capsule.binding.gate_list_digest);
    transcript::push_framed(out, codec::encode_point(gate));
    transcript::push_framed(out, capsule.domain);
    transcript::push_framed(out, capsule.context_binding);
    return out;
}

error::Result<Partial> contribute(const CapsuleView& capsule, const Point& gate, const Scalar& s,
                                  crypto::RandomSource& rng) {
    if (!capsule.binding.has_gate(gate)) return gate_not_in_capsule();
    const std::vector<Point> bases = dleq_bases(capsule.ciphertexts);
    const crypto::Bytes binding = contribution_binding(capsule, gate);
    if (auto ok = check_bases(bases); !ok) return std::unexpected(ok.error());

    std::vector<Point> images;
    images.reserve(bases.size());
    images.push_back(msm::generator_mul(s));
    for (std::size_t i = 1; i < bases.size(); ++i) images.push_back(sp::mul(bases[i], s));
    // The weight and the images are the partial's public content.
    crypto::declassify(images.data(), images.size() * sizeof(Point));

    // k must never serve two different challenges: from z1 = k + c1·s and z2 = k + c2·s anyone can
    // compute s = (z1 - z2) / (c1 - c2).
    Scalar k = dleq::statement_bound_nonce(kDleqDomain, s, binding, bases, images, rng);
    Partial out;
    out.proof.commitments.reserve(bases.size());
    out.proof.commitments.push_back(msm::generator_mul(k));
    for (std::size_t i = 1; i < bases.size(); ++i)
        out.proof.commitments.push_back(sp::mul(bases[i], k));
    crypto::declassify(out.proof.commitments.data(), out.proof.commitments.size() * sizeof(Point));
    const Scalar c = dleq::challenge(kDleqDomain, binding, bases, images, out.proof.commitments);
    out.proof.response = k + c * s;
    crypto::declassify(&out.proof.response, sizeof out.proof.response);
    k.wipe();

    out.weight = images[0];
    out.limb_images.assign(images.begin() + 1, images.end());
    out.gate = gate;
    return out;
}

error::Result<void> Partial::verify(const CapsuleView& capsule) const {
    if (!capsule.binding.has_gate(gate)) return gate_not_in_capsule();
    if (limb_images.size() != capsule.ciphertexts.size())
        return error::verification("partial segment-count mismatch");
    const std::vector<Point> bases = dleq_bases(capsule.ciphertexts);
    std::vector<Point> images{weight};
    images.insert(images.end(), limb_images.begin(), limb_images.end());
    const crypto::Bytes binding = contribution_binding(capsule, gate);
    if (auto ok = check_bases(bases); !ok) return ok;
    return proof.verify_with_domain(kDleqDomain, binding, bases, images);
}

// ---- Unsealing ---------------------------------------------------------------

error::Result<void> reject_duplicate_gate_images(std::span<const Partial* const> partials) {
    // Two partials can differ in their proofs yet carry the same gate and weight. Counting both
    // would add one share twice, so the whole opening is refused rather than one of them dropped.
    for (std::size_t i = 0; i < partials.size(); ++i) {
        for (std::size_t j = i + 1; j < partials.size(); ++j) {
            if (partials[i]->gate == partials[j]->gate &&
                partials[i]->weight == partials[j]->weight)
                return error::verification("duplicate authorizer image for one access gate");
        }
    }
    return {};
}

error::Result<std::vector<Point>> verified_access_masks(const CapsuleView& capsule,
                                                        std::span<const Partial> partials) {
    // Identical copies count once; then only the partials that verify.
    std::vector<const Partial*> verified;
    // A partial that fails verification is left out without an error; the opening can still
    // succeed if the remaining ones add up for every gate.
    for (std::size_t i = 0; i < partials.size(); ++i) {
        const bool repeated = std::any_of(partials.begin(), partials.begin() + i,
                                          [&](const Partial& p) { return p == partials[i]; });
        if (!repeated && partials[i].verify(capsule)) verified.push_back(&partials[i]);
    }
    if (auto ok = reject_duplicate_gate_images(verified); !ok) return std::unexpected(ok.error());

    // The weights for a gate must sum to exactly the gate's point: with shares 3 and 4 of a gate
    // 7·G, 3·G + 4·G passes, while 3·G alone is refused.
    for (const Point& gate : capsule.binding.gates) {
        Point sum;
        for (const Partial* p : verified) {
            if (p->gate == gate) sum = sum.add_var(p->weight);
        }
        if (!(sum == gate))
            return error::verification("access gate not qualifying: Σ W ≠ Y_access");
    }

    // Coefficients follow the order of verified, as images does below, so each image is multiplied
    // by its own gate's coefficient.
    std::vector<Scalar> coefficients;
    coefficients.reserve(verified.size());
    for (const Partial* p : verified) {
        auto a = capsule.binding.coefficient_of(p->gate);
        if (!a) return error::verification("partial gate weight missing");
        coefficients.push_back(*a);
    }
    std::vector<Point> masks;
    masks.reserve(capsule.ciphertexts.size());
    std::vector<Point> images(verified.size());
    // Mask k is the sum of coefficient·image over the verified partials. The variable-time sum
    // needs public inputs, which the images and coefficients are.
    for (std::size_t k = 0; k < capsule.ciphertexts.size(); ++k) {
        for (std::size_t i = 0; i < verified.size(); ++i) images[i] = verified[i]->limb_images[k];
        masks.push_back(msm::msm_vartime_public(images, coefficients));
    }
    return masks;
}

// Both spans must hold at least kLimbCount entries, as they are indexed without a check here;
// unseal checks the ciphertext count, and verified_access_masks returns one mask per ciphertext.
error::Result<Scalar> open_core_with_masks(const CapsuleView& capsule,
                                           std::span<const Point> masks) {
    // The eleven limbs m·G, recovered together.
    std::vector<Point> targets(limbs::kLimbCount);
    for (std::size_t k = 0; k < limbs::kLimbCount; ++k)
        targets[k] = capsule.ciphertexts[k].d - masks[k];
    std::vector<bsgs::BabyTable::SecretAnswer> answers =
        limb_recovery::sorted_baby_table().recover_secret(targets, kLimbBound);
    limbs::LimbVector d;
    std::uint64_t found = 1;
    for (std::size_t k = 0; k < limbs::kLimbCount; ++k) {
        // Misses are gathered with an AND instead of an early return, so no branch depends on
        // which limb failed. A missing limb has value 0, and found values are below 2^32, so the
        // cast loses nothing.
        found &= answers[k].found;
        d[k] = static_cast<std::uint32_t>(answers[k].value);
    }
    crypto::wipe(std::span(answers));
    wipe_points(targets);
    // Small limbs alone do not prove the masks right: the recomposed scalar must also reproduce
    // the commitment.
    Scalar x = limbs::recompose(d);
    std::uint64_t ok =
        found & static_cast<std::uint64_t>(msm::generator_mul(x) == capsule.commitment);
    // Whether the capsule opened is the caller's answer.
    crypto::declassify(&ok, sizeof ok);
    if (ok == 0) {
        x.wipe();
        return error::verification("opening failed");
    }
    return x;
}

error::Result<Scalar> open_core_with_access_masks(const CapsuleView& capsule,
                                                  const Scalar& recipient_secret,
                                                  std::span<const Point> access_masks) {
    // With t = secret·coefficient, each limb needs one multiplication for the recipient's part,
    // and mask k becomes access mask k + t·e.
    Scalar t = recipient_secret * capsule.binding.recipient_coefficient;
    std::vector<Point> masks(limbs::kLimbCount);
    for (std::size_t k = 0; k < limbs::kLimbCount; ++k)
        masks[k] = access_masks[k] + sp::mul(capsule.ciphertexts[k].e, t);
    t.wipe();
    auto x = open_core_with_masks(capsule, masks);
    wipe_points(masks);
    return x;
}

error::Result<Scalar> unseal(const CapsuleView& capsule, const Scalar& recipient_secret,
                             std::span<const Partial> partials) {
    // The cap comes before the proof checks, since each distinct partial costs a verification and
    // the duplicate searches compare pairs: 10 partials make up to 45 pairs.
    if (partials.size() > kMaxPartials)
        return error::degenerate("too many authorizer partials for one opening");
    // Later loops index the ciphertexts up to kLimbCount, so this check has to come before them.
    if (capsule.ciphertexts.size() != limbs::kLimbCount)
        return error::verification("proof segment-count mismatch");
    auto access = verified_access_masks(capsule, partials);
    if (!access) return std::unexpected(access.error());
    return open_core_with_access_masks(capsule, recipient_secret, *access);
}

}  // namespace ve_capsule::opening
