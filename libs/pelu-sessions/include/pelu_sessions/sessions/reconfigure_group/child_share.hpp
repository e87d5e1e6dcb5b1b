// The end of a preparation on this device's side: the pieces the
// split-partial finalisation of a child state uses, and this device's own
// pending child share.
//
// Under "split-partial-secp256k1-v1" the recovery target's share is not sent
// as fragments: a keeper and a sealer each hold a partial, whose commitments
// A and B must add up to the target's verifying share. The child's package
// manifest carries, for every other member, a self-held entry hash in place
// of a package hash.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/types/stored_keyshare.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

inline constexpr std::string_view kSelfHeldEntryLabel = "pelu/split-partial-self-held-entry/v1";

// SHA-256 of the label, the body's length (8 bytes big-endian) and the body:
// the CBOR array [logical identity id as a 32-byte byte string, recovery-key
// fingerprint as an array of 32 unsigned integers] (69 to 101 bytes). It
// depends on these two values only.
pelu_types::error::Result<crypto::ByteArray<32>> self_held_entry_hash(
    const pelu_types::types::certified_state::LogicalIdentityId& logical_identity_id,
    const crypto::ByteArray<32>& recovery_key_fingerprint);

// self_held_entry_hash of the participant's identity and fingerprint: its
// manifest entry when it is not the recovery target.
pelu_types::error::Result<crypto::ByteArray<32>> split_partial_self_held_entry_hash(
    const pelu_types::types::certified_state::ChildParticipant& participant);

// A partial commitment (name "a_point" or "b_point"): exactly 33 bytes with
// the prefix 0x02 or 0x03, else the operation failure name + " is not a
// valid SEC1 point"; a point on the curve, else name + " is not a valid
// non-identity point". Peers write A and B as compressed keys; no other
// form (the 0x04 and 0x05 prefixes included) is taken, so each point has
// one accepted encoding.
pelu_types::error::Result<crypto::secp256k1::Point> read_split_partial_commitment_point(
    std::string_view name, crypto::ByteView bytes);

// The fixed failures of the split-partial finalisation.
enum class SplitPartialFailure {
    NoSealerContributor,         // "split-partial requires a rank >= 1 contributor"
    SealerDigestMissing,         // "the sealer contributor must publish the sealed-partial digest"
    RecoveryTargetNotInRoster,   // "recovery target missing from the child roster"
    RecoveryTargetNotInPackage,  // "recovery target missing from the derived public key package"
    VsRecSerializationFailed,    // "failed to serialize VS_rec: " and the FROST error's text
    VsRecNotCompressed,          // "VS_rec must serialize to 33 bytes"
};

// The operation failure (reconfigure_group, no round, no party) of `failure`;
// `frost_error_text` is appended to the VS_rec serialization failure only.
pelu_types::error::CryptoError split_partial_failure(SplitPartialFailure failure,
                                                     std::string_view frost_error_text = {});

// This device's pending child share: its key package (from the context's
// share) under the child's public key package, with the roster's auth keys
// and ranks in roster order, the context's chain code, the wallet chain code
// when one is given (only a rank-0 share takes one) and the child's group
// epoch. The wallet chain code is wiped on every path.
pelu_types::error::Result<pelu_types::types::stored_keyshare::PendingKeyShare>
build_local_child_pending_key_share(
    const ReconfigureGroupPreparationContext& context,
    std::span<const pelu_types::types::certified_state::ChildParticipant> participants,
    std::optional<crypto::SecretArray<32>> wallet_chain_code);

}  // namespace pelu_sessions::sessions::reconfigure_group
