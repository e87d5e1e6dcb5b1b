// The compact recovery payload: the certified target VS of one share and the
// recovery hints of its 1 to 6 pieces, either recipient-only (no gates, no
// signature: the recovery key's holder opens it alone) or gated (1 to 5 gate
// keys and a signature, carried here but opened interactively elsewhere).
//
// Bytes, big-endian:
//   "ve-capsule.compact-recovery-payload.v1" (38), version 0x01,
//   VS (33), piece count p (4), per piece index (4) + hint (65),
//   gate count g (4), the gates (33 each, in increasing order of encoding),
//   gated form only: scheme byte 0x01 and the 64 signature bytes.
// 80 + 69·p + 33·g bytes, plus 65 for a gated payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/recovery/hint.hpp"
#include "ve_capsule/recovery/signature.hpp"

namespace ve_capsule::compact_payload {

using crypto::secp256k1::Point;

inline constexpr std::string_view kMagic = "ve-capsule.compact-recovery-payload.v1";
inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::uint8_t kSchnorrScheme = 0x01;
inline constexpr std::size_t kMaxPieces = 6;
inline constexpr std::size_t kMaxGates = 5;

// The length of a payload of p pieces and g gates.
constexpr std::size_t encoded_size(std::size_t pieces, std::size_t gates, bool gated) noexcept {
    return kMagic.size() + 1 + 33 + 4 + 69 * pieces + 4 + 33 * gates + (gated ? 65 : 0);
}

class CompactRecoveryPayload {
public:
    // Checks in this order, all DegenerateInput: "compact recovery payload VS
    // is the identity", "... has no pieces", "... has too many pieces" (seven
    // or more), "... pieces are not in strictly increasing index order",
    // "... has too many gates" (six or more), "... gate is the identity" (in
    // the given order), "... has a duplicate gate" (after sorting), "compact
    // recovery payload must be gated (roster + signature) or recipient-only
    // (neither)". Keeps the gates sorted by their encodings.
    static error::Result<CompactRecoveryPayload> create(
        const Point& target, std::vector<Point> gates, std::vector<hint::RecoveryPiece> pieces,
        std::optional<signature::Signature> signature);

    crypto::Bytes to_canonical_bytes() const;

    // The strict reader. Its own texts (PointDecode, each beginning "compact
    // recovery payload: "): "bad magic", "truncated", "unsupported version",
    // "list count exceeds cap", "list count exceeds input", "trailing
    // bytes", "unsupported signature scheme", "non-canonical encoding"; the
    // point codec's, the hint reader's and create's errors pass through. A
    // count above the cap is refused before any piece or gate is read.
    static error::Result<CompactRecoveryPayload> from_canonical_bytes(crypto::ByteView bytes);

    const Point& target() const noexcept { return target_; }
    std::span<const hint::RecoveryPiece> pieces() const noexcept { return pieces_; }
    std::span<const Point> gates() const noexcept { return gates_; }
    const std::optional<signature::Signature>& signature() const noexcept { return signature_; }
    bool is_gated() const noexcept { return signature_.has_value(); }

private:
    CompactRecoveryPayload() = default;

    Point target_;
    std::vector<hint::RecoveryPiece> pieces_;
    std::vector<Point> gates_;  // sorted by encoding
    std::optional<signature::Signature> signature_;
};

}  // namespace ve_capsule::compact_payload
