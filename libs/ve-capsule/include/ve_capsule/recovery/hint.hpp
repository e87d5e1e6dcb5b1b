// Recovery hints: how the holder of a recovery key Y* = y*·G gets a helper's
// piece s of a share back without talking to anyone.
//
// The helper draws r, publishes E* = r·G and ct = s + mask, where the mask is
// hashed from the Diffie-Hellman point r·Y* (= y*·E*), both keys, the
// certified target VS the pieces add up to, two domain separators and the
// piece's index. Only y* unmasks ct; the recipient weights the pieces, adds
// them up and accepts the sum only when it times G is VS.
//
// Hint bytes (65): E* (33, compressed, never the identity), then ct (32,
// big-endian, below n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::hint {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

inline constexpr std::size_t kHintSize = 65;
inline constexpr std::size_t kMaxDomainSeparatorLen = 256;
inline constexpr std::size_t kMaxPieces = 6;
inline constexpr std::string_view kMaskLabel = "ve-capsule.recovery-hint.v1";

// What a hint is bound to besides its recipient: the certified target VS and
// the two domain separators ctx and epoch (1 to 256 bytes each). The views
// refer to the caller's bytes, which must outlive the call.
struct HintTarget {
    Point vs;
    crypto::ByteView ctx;
    crypto::ByteView epoch;
};

// The whole context of minting and recovery: the recipient key Y* and the
// target.
struct HintContext {
    Point recipient;
    HintTarget target;
};

// The context checks of minting and recovery, in this order (all
// DegenerateInput): "recovery-hint recipient key Y* is the identity",
// "recovery-hint certified target VS is the identity", "recovery-hint
// ctx/epoch domain separator is empty", "recovery-hint ctx/epoch exceeds the
// maximum domain-separator length".
error::Result<void> check_context(const HintContext& context);

// SHA-256 over the framed items "ve-capsule.recovery-hint.v1", E*, Y*, VS,
// ctx, epoch, the index (4 bytes big-endian) and the affine x of the
// Diffie-Hellman point, reduced modulo n. DegenerateInput "recovery-hint DH
// point is the identity". Constant-time in the Diffie-Hellman point; its x
// is wiped.
error::Result<Scalar> hint_mask(const Point& ephemeral, const HintContext& context,
                                std::uint32_t index, const Point& dh);

struct RecoveryHint {
    Point ephemeral;  // E* = r·G
    Scalar masked;    // ct = s + mask

    // The context checks, DegenerateInput "recovery-hint ephemeral r is
    // zero", then E* = r·G and ct = s + hint_mask(E*, context, index, r·Y*).
    // Constant-time in s and r; r·Y* and the mask are wiped.
    static error::Result<RecoveryHint> mint_with_ephemeral(const Scalar& share,
                                                           const HintContext& context,
                                                           std::uint32_t index, const Scalar& r);

    // Draws r (32 bytes from rng until below n; a zero draw is wiped and
    // drawn again, and 256 zero draws give DegenerateInput "recovery-hint
    // ephemeral generation exhausted") and mints with it.
    static error::Result<RecoveryHint> seal(const Scalar& share, const HintContext& context,
                                            std::uint32_t index, crypto::RandomSource& rng);

    crypto::ByteArray<kHintSize> to_canonical_bytes() const;

    // In this order: 32 bytes or fewer PointDecode "recovery hint:
    // truncated"; the first 33 bytes through the point codec (its errors
    // pass through); DegenerateInput "recovery-hint ephemeral E* is the
    // identity"; fewer than 65 bytes PointDecode "recovery hint: truncated",
    // more "recovery hint: trailing bytes"; ct of n or more PointDecode
    // "recovery hint: non-canonical ct (>= n)".
    static error::Result<RecoveryHint> from_canonical_bytes(crypto::ByteView bytes);

    bool operator==(const RecoveryHint& o) const noexcept {
        return ephemeral == o.ephemeral && masked == o.masked;
    }
};

// One piece of a recovery: the helper's index and its hint.
struct RecoveryPiece {
    std::uint32_t index;
    RecoveryHint hint;

    bool operator==(const RecoveryPiece&) const = default;
};

// Σ weight_i·(ct_i − mask_i) with the masks from y*·E*_i, returned only when
// it times G is VS. In this order: Verification "recovery-hint piece set is
// empty", "recovery-hint piece set exceeds the maximum piece count" (seven
// or more), "recovery-hint piece count does not match weight count",
// "recovery-hint pieces are not in strictly increasing index order"; the
// context checks; a mask's error; Verification "recovered secret does not
// reconstruct the certified target VS". Constant-time in y* and in every
// share, mask and partial sum, each wiped.
error::Result<Scalar> recover_recipient_only(std::span<const RecoveryPiece> pieces,
                                             std::span<const Scalar> weights,
                                             const Scalar& recipient_secret,
                                             const HintContext& context);

}  // namespace ve_capsule::hint
