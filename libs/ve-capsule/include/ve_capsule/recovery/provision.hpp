// What the ceremonies call around recovery hints: minting a helper's hint
// for its piece, checking received hints (alone, and against the capsules
// they travel with), and assembling the recipient-only compact payload from
// the hints of one share's pieces.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/recovery/hint.hpp"

namespace ve_capsule::provision {

// A helper's piece index and the bytes of its hint.
struct HintPiece {
    std::uint32_t index;
    crypto::ByteView hint;
};

// One helper's hint bytes and the bytes of the capsule it sealed.
struct HintAndCapsule {
    crypto::ByteView hint;
    crypto::ByteView capsule;
};

// The hint context of the recipient key and the target, a sealed hint (a
// fresh r from rng), its 65 bytes. Errors of the context checks and of
// sealing pass through.
error::Result<crypto::ByteArray<hint::kHintSize>> seal_recovery_hint(
    const crypto::secp256k1::Scalar& share, const capsule::PublicKey& recipient,
    const hint::HintTarget& target, std::uint32_t index, crypto::RandomSource& rng);

// Reads the bytes as a hint; only the reader's error, if any.
error::Result<void> validate_recovery_hint(crypto::ByteView hint);

// In this order: DegenerateInput "too many pieces for the recovery-hint
// cross-scheme screen" (seven or more pairs); each pair's hint, then its
// capsule, read (the first error returns); the cross-piece mask screen with
// the masks of every capsule on one side and the hints' E* on the other;
// the full mask screen over the hints' E*. A finding of either screen is a
// Verification error with its text. No proof is verified here.
error::Result<void> validate_recovery_hints_against_capsules(std::span<const HintAndCapsule> pairs);

// The canonical bytes of the recipient-only payload of VS and the pieces,
// which must come in strictly increasing index order. DegenerateInput
// "recipient recovery payload needs at least one piece", "recipient recovery
// payload exceeds the maximum piece count" (seven or more); then each hint
// read in order and the payload's own checks, whose errors pass through.
error::Result<crypto::Bytes> assemble_recipient_recovery_payload(const capsule::PublicKey& target,
                                                                 std::span<const HintPiece> pieces);

}  // namespace ve_capsule::provision
