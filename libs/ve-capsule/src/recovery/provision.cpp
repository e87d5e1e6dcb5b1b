/*
 * Byte-level entry points for recovery hints: sealing a share, checking hints alone or against
 * their capsules, and packing them into a recipient-only payload. Hints come in and go out as
 * canonical bytes; parse errors are passed on as they are, and the real work is left to the hint,
 * payload and screening code.
 */
#include "ve_capsule/recovery/provision.hpp"

#include <vector>

#include "ve_capsule/screens/case_screens.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace ve_capsule::provision {

using crypto::secp256k1::Point;

error::Result<crypto::ByteArray<hint::kHintSize>> seal_recovery_hint(
    const crypto::secp256k1::Scalar& share, const capsule::PublicKey& recipient,
    const hint::HintTarget& target, std::uint32_t index, crypto::RandomSource& rng) {
    const hint::HintContext context{recipient.point(), target};
    auto h = hint::RecoveryHint::seal(share, context, index, rng);
    if (!h) return std::unexpected(h.error());
    return h->to_canonical_bytes();
}

// Checks the encoding only: without the recipient's secret it cannot tell whether the hint opens
// to the right share.
error::Result<void> validate_recovery_hint(crypto::ByteView hint) {
    auto h = hint::RecoveryHint::from_canonical_bytes(hint);
    if (!h) return std::unexpected(h.error());
    return {};
}

// Gathers the masks of all pairs before screening, since a relation may join a hint to the capsule
// of another piece.
error::Result<void> validate_recovery_hints_against_capsules(
    std::span<const HintAndCapsule> pairs) {
    if (pairs.size() > hint::kMaxPieces)
        return error::degenerate("too many pieces for the recovery-hint cross-scheme screen");
    std::vector<Point> capsule_masks;
    std::vector<Point> hint_masks;
    // Room for eleven ciphertexts per capsule; the loop below takes as many as the proof holds.
    capsule_masks.reserve(pairs.size() * 11);
    hint_masks.reserve(pairs.size());
    for (const HintAndCapsule& pair : pairs) {
        auto h = hint::RecoveryHint::from_canonical_bytes(pair.hint);
        if (!h) return std::unexpected(h.error());
        auto c = capsule::Capsule::from_canonical_bytes(pair.capsule);
        if (!c) return std::unexpected(c.error());
        for (const elgamal::LimbCiphertext& ct : c->proof.ciphertexts)
            capsule_masks.push_back(ct.e);
        hint_masks.push_back(h->ephemeral);
    }
    if (const auto text = assembly::cross_piece_elgamal_mask_relation(capsule_masks, hint_masks))
        return error::verification(*text);
    // The call above gets both lists; this one screens the hint masks among themselves.
    if (const auto text = assembly::degenerate_elgamal_mask(hint_masks))
        return error::verification(*text);
    return {};
}

error::Result<crypto::Bytes> assemble_recipient_recovery_payload(
    const capsule::PublicKey& target, std::span<const HintPiece> pieces) {
    if (pieces.empty())
        return error::degenerate("recipient recovery payload needs at least one piece");
    if (pieces.size() > hint::kMaxPieces)
        return error::degenerate("recipient recovery payload exceeds the maximum piece count");
    std::vector<hint::RecoveryPiece> read;
    read.reserve(pieces.size());
    for (const HintPiece& p : pieces) {
        auto h = hint::RecoveryHint::from_canonical_bytes(p.hint);
        if (!h) return std::unexpected(h.error());
        read.push_back({p.index, std::move(*h)});
    }
    // No gates and no signature is the recipient-only form. create() also checks the index order
    // and the target, so neither is tested here.
    auto payload = compact_payload::CompactRecoveryPayload::create(target.point(), {},
                                                                   std::move(read), std::nullopt);
    if (!payload) return std::unexpected(payload.error());
    return payload->to_canonical_bytes();
}

}  // namespace ve_capsule::provision
