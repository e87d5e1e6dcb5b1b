/*
 * Masks a secret scalar share for one recipient key and takes the mask off again. Sealing draws an
 * ephemeral scalar r, publishes E* = r·G and adds to the share a mask hashed from the shared point
 * r·Y* and the context; recovery computes the same point from E* and the recipient's secret,
 * subtracts the masks and sums the weighted shares. Both directions go through check_context() and
 * hint_mask(), so a change to either function affects hints that are already sealed.
 */
#include "ve_capsule/recovery/hint.hpp"

#include "crypto/cursor.hpp"
#include "crypto/declassify.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/draw.hpp"

namespace ve_capsule::hint {

namespace sp = crypto::secp256k1;

namespace {

// Also the offset of the masked scalar in the encoding: the point takes bytes 0 to 32, the scalar
// the 32 bytes after it.
constexpr std::size_t kEphemeralSize = 33;

bool separator_empty(crypto::ByteView b) {
    return b.empty();
}

bool separator_too_long(crypto::ByteView b) {
    return b.size() > kMaxDomainSeparatorLen;
}

crypto::ByteArray<4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

error::Result<void> check_context(const HintContext& context) {
    if (context.recipient.is_identity())
        return error::degenerate("recovery-hint recipient key Y* is the identity");
    const HintTarget& t = context.target;
    if (t.vs.is_identity())
        return error::degenerate("recovery-hint certified target VS is the identity");
    if (separator_empty(t.ctx) || separator_empty(t.epoch))
        return error::degenerate("recovery-hint ctx/epoch domain separator is empty");
    if (separator_too_long(t.ctx) || separator_too_long(t.epoch))
        return error::degenerate(
            "recovery-hint ctx/epoch exceeds the maximum domain-separator length");
    return {};
}

// Sealer and recipient reach the same mask because r·Y* equals y·E* when Y* = y·G and E* = r·G.
// The context is hashed along with the shared point, so a wrong target, ctx, epoch or index gives
// a different mask and not an error at this place.
error::Result<Scalar> hint_mask(const Point& ephemeral, const HintContext& context,
                                std::uint32_t index, const Point& dh) {
    // Whether the shared point is the identity is told openly: it only
    // happens for a zero key, which the callers refuse before.
    if (crypto::declassified(dh.is_identity()))
        return error::degenerate("recovery-hint DH point is the identity");
    // The affine form with the constant-time inversion: dh is secret.
    crypto::SecretArray<32> x(dh.to_affine().x.to_bytes());
    // Both sides must feed these fields in this order. The framing keeps ctx and epoch, whose
    // lengths vary, from running into each other.
    crypto::Sha256 h;
    dleq::absorb_nonce_field(h, kMaskLabel);
    dleq::absorb_nonce_field(h, codec::encode_point(ephemeral));
    dleq::absorb_nonce_field(h, codec::encode_point(context.recipient));
    dleq::absorb_nonce_field(h, codec::encode_point(context.target.vs));
    dleq::absorb_nonce_field(h, context.target.ctx);
    dleq::absorb_nonce_field(h, context.target.epoch);
    dleq::absorb_nonce_field(h, be32(index));
    dleq::absorb_nonce_field(h, x.view());
    crypto::SecretArray<32> digest(h.finalize());
    return dleq::reduce_be_to_scalar(digest.array());
}

// The caller must bring a fresh r for each hint. Two shares sealed with the same r, context and
// index would get the same mask, and the difference of the two ciphertexts would then be the
// difference of the shares.
error::Result<RecoveryHint> RecoveryHint::mint_with_ephemeral(const Scalar& share,
                                                              const HintContext& context,
                                                              std::uint32_t index,
                                                              const Scalar& r) {
    if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
    // A zero r is refused openly; any other value takes the same path.
    if (crypto::declassified(r.is_zero()))
        return error::degenerate("recovery-hint ephemeral r is zero");
    RecoveryHint out;
    out.ephemeral = sp::mul_base(r);
    // E* is published in the hint.
    crypto::declassify(out.ephemeral);
    Point dh = sp::mul(context.recipient, r);
    auto mask = hint_mask(out.ephemeral, context, index, dh);
    // Wiped before the result is looked at, so the failure path does not leave the shared point in
    // dh either.
    crypto::wipe(&dh, sizeof dh);
    if (!mask) return std::unexpected(mask.error());
    // The addition is modulo the group order, and recovery subtracts the same mask. In small
    // numbers modulo 13: share 9 and mask 7 give 3, and 3 - 7 is 9 again.
    out.masked = share + *mask;
    // ct is published too: the mask hides the share.
    crypto::declassify(out.masked);
    return out;
}

error::Result<RecoveryHint> RecoveryHint::seal(const Scalar& share, const HintContext& context,
                                               std::uint32_t index, crypto::RandomSource& rng) {
    const auto r = draw::nonzero_scalar(rng);
    if (!r) return error::degenerate("recovery-hint ephemeral generation exhausted");
    return mint_with_ephemeral(share, context, index, *r);
}

crypto::ByteArray<kHintSize> RecoveryHint::to_canonical_bytes() const {
    crypto::ByteArray<kHintSize> out{};
    const codec::EncodedPoint e = codec::encode_point(ephemeral);
    const crypto::ByteArray<32> ct = masked.to_bytes();
    std::copy(e.begin(), e.end(), out.begin());
    std::copy(ct.begin(), ct.end(), out.begin() + kEphemeralSize);
    return out;
}

// The point is judged before the full length, so 40 bytes that start with a bad point report the
// point and not the truncation.
error::Result<RecoveryHint> RecoveryHint::from_canonical_bytes(crypto::ByteView bytes) {
    if (bytes.size() <= 32) return error::point_decode("recovery hint: truncated");
    crypto::ByteReader r(bytes);
    // More than 32 bytes: the point's 33 are there.
    auto e = codec::decode_point(*r.take(kEphemeralSize));
    if (!e) return std::unexpected(e.error());
    if (e->is_identity()) return error::degenerate("recovery-hint ephemeral E* is the identity");
    if (bytes.size() < kHintSize) return error::point_decode("recovery hint: truncated");
    if (bytes.size() > kHintSize) return error::point_decode("recovery hint: trailing bytes");
    // A scalar at or above the group order is refused instead of reduced, which leaves one
    // encoding per value.
    auto ct = Scalar::from_bytes(*r.array<32>());
    if (!ct) return error::point_decode("recovery hint: non-canonical ct (>= n)");
    return RecoveryHint{*e, *ct};
}

// Returns the weighted sum of the unmasked shares only if that sum times G is VS. A wrong key or
// context is not noticed at the single piece: it yields another share, and the comparison at the
// end fails. With both weights 1, shares 5 and 7 give 12, which passes if VS is 12·G.
error::Result<Scalar> recover_recipient_only(std::span<const RecoveryPiece> pieces,
                                             std::span<const Scalar> weights,
                                             const Scalar& recipient_secret,
                                             const HintContext& context) {
    if (pieces.empty()) return error::verification("recovery-hint piece set is empty");
    if (pieces.size() > kMaxPieces)
        return error::verification("recovery-hint piece set exceeds the maximum piece count");
    if (pieces.size() != weights.size())
        return error::verification("recovery-hint piece count does not match weight count");
    // A repeated index would let one piece count twice in the sum.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].index <= pieces[i - 1].index)
            return error::verification(
                "recovery-hint pieces are not in strictly increasing index order");
    }
    if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());

    Scalar acc;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RecoveryHint& h = pieces[i].hint;
        Point dh = sp::mul(h.ephemeral, recipient_secret);
        auto mask = hint_mask(h.ephemeral, context, pieces[i].index, dh);
        crypto::wipe(&dh, sizeof dh);
        if (!mask) return std::unexpected(mask.error());
        const Scalar share = h.masked - *mask;
        acc += weights[i] * share;
    }
    Point check = sp::mul_base(acc);
    // Whether the sum makes VS is the public outcome of the recovery.
    const bool matches = crypto::declassified(check == context.target.vs);
    crypto::wipe(&check, sizeof check);
    if (!matches)
        return error::verification("recovered secret does not reconstruct the certified target VS");
    return acc;
}

}  // namespace ve_capsule::hint
