/*
 * Checks a set of capsule pieces as one unit: their commitments must add up to an expected key,
 * and each piece's proof must hold under one shared aggregate key. create bounds the number of
 * pieces. verify runs the sum and duplicate checks first, then the screens that look across
 * pieces, then the proof of each piece. The first failure ends the run, so verify returns a
 * VerifiedCase only after every step has passed.
 */
#include "ve_capsule/sealing/case.hpp"

#include "ve_capsule/sealing/assembly.hpp"
#include "ve_capsule/screens/case_screens.hpp"
#include "ve_capsule/recovery/signature.hpp"

namespace ve_capsule::case_ {

error::Result<Case> Case::create(std::vector<capsule::Capsule> capsules) {
    if (capsules.empty()) return error::degenerate("a case needs at least one capsule");
    if (capsules.size() > kMaxPieces)
        return error::degenerate("a case exceeds the maximum piece count");
    return Case(std::move(capsules));
}

error::Result<VerifiedCase> Case::verify(const capsule::PublicKey& expected,
                                         const capsule::PublicKey& recipient,
                                         std::span<const capsule::PublicKey> access_keys,
                                         crypto::ByteView binding) const {
    if (access_keys.size() > composite::kMaxAccessKeys)
        return error::degenerate("too many access keys");
    if (pieces_.size() > kMaxPieces)
        return error::degenerate("a case exceeds the maximum piece count");

    // A default Point is the identity, so the sum starts at zero: pieces committing to 2*G and 3*G
    // pass against an expected 5*G and fail against anything else.
    Point sum;
    std::vector<signature::CoreDigest> cores;
    std::vector<PieceRecord> records;
    cores.reserve(pieces_.size());
    records.reserve(pieces_.size());
    for (const capsule::Capsule& piece : pieces_) {
        sum = sum.add_var(piece.commitment);
        cores.push_back(signature::core_digest(piece.proof.ciphertexts, piece.commitment));
        records.push_back({piece.proof.ciphertexts, piece.commitment});
    }
    if (!(sum == expected.point()))
        return error::verification("case piece commitments do not sum to the expected commitment");
    // A core digest covers a piece's ciphertexts and commitment, so the same core handed in twice
    // is caught here even when the sum is right.
    if (auto ok = signature::reject_duplicate_cores(cores); !ok) return std::unexpected(ok.error());

    if (binding.size() > context::kMaxBindingLen)
        return error::degenerate("context binding is too large");
    context::OwnedContext context(crypto::view(capsule::ReconfigureShareContext::kDomain), binding);

    std::vector<Point> keys;
    keys.reserve(access_keys.size());
    for (const capsule::PublicKey& k : access_keys) keys.push_back(k.point());
    // One aggregate key is derived for the whole case, and every piece below is checked under it.
    auto opening = composite::opening_binding(recipient.point(), keys);
    if (!opening) return std::unexpected(opening.error());

    std::vector<std::vector<Point>> masks;
    std::vector<const assembly::Proof*> proofs;
    masks.reserve(pieces_.size());
    proofs.reserve(pieces_.size());
    for (const capsule::Capsule& piece : pieces_) {
        std::vector<Point>& m = masks.emplace_back();
        for (const elgamal::LimbCiphertext& ct : piece.proof.ciphertexts) m.push_back(ct.e);
        // These are pointers into pieces_, which verify leaves unchanged while they are in use.
        proofs.push_back(&piece.proof);
    }
    if (const auto text = assembly::cross_piece_elgamal_mask_relation(masks))
        return error::verification(*text);
    if (const auto text = assembly::cross_piece_pedersen_commitment_relation(proofs))
        return error::verification(*text);

    {
        // seal_context is built from context and opening, so this block ends its life before both
        // are moved into the result.
        const composite::SealContext seal_context(context, *opening);
        for (const capsule::Capsule& piece : pieces_) {
            // The masks of all pieces were screened together above; each
            // piece gets only the basic screen of its own masks.
            if (auto ok = assembly::verify_with_mask_profile(
                    piece.proof, piece.commitment, opening->aggregate_key, seal_context, true);
                !ok)
                return std::unexpected(ok.error());
        }
    }
    return VerifiedCase(std::move(records), std::move(*opening), std::move(context),
                        expected.point());
}

}  // namespace ve_capsule::case_
