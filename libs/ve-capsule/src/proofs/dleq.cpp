/*
 * Hashing and verification for a proof that one secret scalar s maps each base B_i to its image
 * P_i. statement_bound_nonce derives the prover's nonce, and challenge hashes the statement
 * together with the announcements. verify_with_domain recomputes that challenge and checks each
 * pair against the one shared response.
 */
#include "ve_capsule/proofs/dleq.hpp"

#include "crypto/declassify.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::dleq {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

namespace {

constexpr std::string_view kNonceLabel = "ve-capsule.contribute-dleq.nonce.v1";
constexpr std::string_view kChallengeLabel = "ve-capsule.ec-segve.secp256k1.v1";

// A bare count, then every point framed. The points here are public (bases,
// published images and announcements), so they share one inversion.
void absorb_points(crypto::Sha256& h, std::span<const Point> points) {
    // The count marks where a list ends. Without it, bases (B1, B2) with images (P1) would hash
    // the same as bases (B1) with images (B2, P1).
    h.update(transcript::frame_length(points.size()));
    for (const auto& e : codec::encode_points_public(points)) absorb_nonce_field(h, e);
}

}  // namespace

Scalar reduce_be_to_scalar(const crypto::ByteArray<32>& bytes) noexcept {
    return Scalar::from_bytes_reduce(bytes);
}

// Mixes fresh randomness with the secret and the whole statement, so that even a repeated seed
// gives different nonces for different statements. That matters because one nonce used under two
// challenges reveals s.
Scalar statement_bound_nonce(std::string_view domain, const Scalar& s, crypto::ByteView binding,
                             std::span<const Point> bases, std::span<const Point> images,
                             crypto::RandomSource& rng) {
    // 256 zero candidates in a row lead to a new seed, not to an error, so the caller has no
    // failure to handle.
    for (;;) {
        crypto::SecretArray<32> seed;
        rng.fill(seed.span());
        crypto::SecretArray<32> secret(s.to_bytes());
        for (unsigned counter = 0; counter < 256; ++counter) {
            crypto::Sha256 h;
            absorb_nonce_field(h, kNonceLabel);
            absorb_nonce_field(h, domain);
            absorb_nonce_field(h, seed.view());
            absorb_nonce_field(h, secret.view());
            absorb_nonce_field(h, binding);
            absorb_points(h, bases);
            absorb_points(h, images);
            const std::uint8_t byte = static_cast<std::uint8_t>(counter);
            absorb_nonce_field(h, crypto::ByteView(&byte, 1));
            crypto::SecretArray<32> digest(h.finalize());
            Scalar k = reduce_be_to_scalar(digest.array());
            // A zero nonce is thrown away; that it was zero says nothing of
            // the nonce that is kept.
            if (!crypto::declassified(k.is_zero())) return k;
        }
    }
}

// The prover has to hash the same lists in the same order, or verification computes another c and
// fails.
Scalar challenge(std::string_view domain, crypto::ByteView binding, std::span<const Point> bases,
                 std::span<const Point> images, std::span<const Point> announcements) {
    crypto::Sha256 h;
    absorb_nonce_field(h, kChallengeLabel);
    absorb_nonce_field(h, domain);
    absorb_nonce_field(h, binding);
    absorb_points(h, bases);
    absorb_points(h, images);
    absorb_points(h, announcements);
    return reduce_be_to_scalar(h.finalize());
}

error::Result<void> BatchDleqProof::verify_with_domain(std::string_view domain,
                                                       crypto::ByteView binding,
                                                       std::span<const Point> bases,
                                                       std::span<const Point> images) const {
    if (bases.size() != images.size() || bases.size() != commitments.size())
        return error::verification("DLEQ statement shape mismatch");
    const Scalar c = challenge(domain, binding, bases, images, commitments);
    const Scalar minus_c = c.negate();
    for (std::size_t i = 0; i < bases.size(); ++i) {
        // z*B_i - c*P_i must be A_i.
        const Scalar scalars[2] = {response, minus_c};
        const Point points[2] = {bases[i], images[i]};
        if (!(sp::msm_var(scalars, points) == commitments[i]))
            return error::verification("DLEQ leg does not satisfy z·B = A + c·P");
    }
    return {};
}

}  // namespace ve_capsule::dleq
