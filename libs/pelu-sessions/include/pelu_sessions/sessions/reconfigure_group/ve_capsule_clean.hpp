// The "ve-capsule-secp256k1-v1" package construction, helper side and member
// side.
//
// A helper seals its sigma for a child member in a capsule to the member's
// recovery key and mints a 65-byte recovery hint beside it; the capsules,
// hints and a small auxiliary bundle are the fragments of the member's
// forward-share package. The member later turns the package, the certified
// child state and its recovery secret alone into its pending child share,
// and the rank-zero member also opens the wallet seed list that rides in its
// package.
//
// Every capsule and hint of one package is bound to one recovery context
// (VeCapsuleRecoveryContext): the child's key package, the target and its
// capability epoch, the pinned capsule parameters, the parent state, the
// chain code, the recovery key and the helper count. The sealing side takes
// these nine values from the share-construction context, the recovering side
// from the certified child state; any difference makes recovery fail.
//
// Errors: operation failures of reconfigure_group without round or party,
// validation errors naming the target by its auth key's hex prefix, and
// ve_error: an operation failure whose message is a fixed text, ": " and the
// capsule library's error text. Secrets (sigma, recovery secrets, recovered
// shares, seed lists) are wiped on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/error.hpp"

namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::recovery_capability::RecoveryCapability;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::stored_keyshare::PendingKeyShare;

// A package is one capsule Case: one to six helpers.
inline constexpr std::size_t kMaxVeCapsuleHelpers = 6;
// E* (33 bytes) and ct (32 bytes).
inline constexpr std::size_t kRecoveryHintLength = 65;

// The operation failure `message` + ": " + the capsule error's text.
CryptoError ve_error(std::string_view message, const ve_capsule::error::Error& error);

// A member's recovery key as a capsule key and as its 33 bytes.
struct RecoveryKeyMaterial {
    ve_capsule::capsule::PublicKey key;
    crypto::ByteArray<33> bytes{};
};

// Exactly 33 bytes ("ve-capsule recovery pubkey is not 33 bytes") of a
// canonical non-identity capsule key ("ve-capsule recovery public key
// invalid").
Result<RecoveryKeyMaterial> recovery_key_material(crypto::ByteView public_key_bytes);

// The helper's position in the contributor set sorted ascending by its 33
// bytes (the given order does not matter): the index of its piece in every
// package. "contributor missing from the contributor set for recovery hint
// indexing" when it is not there.
Result<std::uint32_t> ve_capsule_piece_index(std::span<const AuthKey> contributor_set,
                                             const AuthKey& helper_auth_key);

// The target's verifying share among the context's child verifying shares,
// 33 bytes compressed.
Result<crypto::ByteArray<33>> target_verifying_share_bytes(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& target);

// The target's recovery capability: its recovery key type must be
// "ve-capsule-secp256k1-recovery-v1" (checked before the data is decoded),
// its data a recovery public-data bundle, its capability of the ve-capsule
// kind.
Result<RecoveryCapability> parse_recovery_capability_for_ve_capsule(const ChildParticipant& target);

// The pinned capsule parameters' id, which the capability must name as its
// params_hash (both shown by hex prefix when they differ).
Result<crypto::ByteArray<32>> validate_runtime_params_against_capability(
    const RecoveryCapability& capability, const AuthKey& target_auth_key);

// The sealing side's helper count: 1 to 6 contributors, else the validation
// error ("contributor_set"; "ve-capsule recovery helper count is outside the
// supported Case profile"; the target; "1..=6 contributors"; the count).
Result<std::uint8_t> ve_capsule_helper_count(std::size_t contributor_count,
                                             const AuthKey& target_auth_key);

// The auxiliary bundle of the target's package, encoded: its verifying
// share, the context's chain code and group epoch, the pinned parameters' id.
Result<crypto::Bytes> build_ve_capsule_auxiliary_bundle(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& target);

// Helper side: this helper's sigma for the target, sealed in a capsule to the
// target's recovery key in the reconfiguration-share context (domain
// "pelu.session.reconfigure.ve-capsule.v1", the binding bytes of the
// recovery context of the nine sealing-side values), with its recovery hint for the piece index of
// `own_auth_key`. In order: the target's capability, pinned parameters and recovery key; sigma as a
// capsule secret (a zero sigma, negligibly likely, fails: the ceremony is then run again, nothing
// retries here); the helper count; the recovery context; the capsule ("ve-capsule seal failed");
// the target's verifying share; the piece index; the hint. Draws from `rng`; sigma's copies are
// wiped.
Result<ReconfigurePreparationFragmentEntry> build_ve_capsule_fragment_entry(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const ChildParticipant& target, const crypto::secp256k1::Scalar& sigma,
    crypto::RandomSource& rng = crypto::os_random());

// One piece of a compact recovery payload: a helper's piece index and hint.
struct RecoveryPiece {
    std::uint32_t index = 0;
    crypto::ByteArray<kRecoveryHintLength> hint{};
};

// The package's pieces, ascending by piece index: each fragment's index
// among the package's own helpers and its hint, which must be exactly 65
// bytes ("ve-capsule fragment recovery hint is not HINT_LEN bytes").
Result<std::vector<RecoveryPiece>> package_recovery_pieces(const ForwardSharePackage& package);

// The compact recovery payload of a received package: the package's
// metadata against the child and the edge's contributors (not the capsules'
// proofs), the target's capability, pinned parameters and recovery key, the
// recovery context of the nine recovering-side values, the package's pieces.
Result<crypto::Bytes> build_compact_recovery_payload_from_package(
    const ForwardSharePackage& package, const ChildParticipant& target,
    const ChildPublicState& child, std::span<const AuthKey> contributor_set,
    const StateId& parent_state_id);

// The recovering side's view of the target in the certified child: the
// recovery context's binding bytes (from the child's key package bytes,
// group epoch and chain code, the target's identity, the capability epoch,
// the pinned parameters' id, the parent state id, the recovery key and the
// helper count the child's package entry for the target commits), the
// child's key package, the target's identifier and verifying share.
struct VeRecoveryRecoverContext {
    crypto::ByteArray<92> binding{};
    quorix_core::keys::PublicKeyPackage child_package;
    quorix_core::identifier::Identifier target_identifier;
    crypto::secp256k1::Point verifying_share;
    ve_capsule::capsule::PublicKey verifying_share_key;
};

Result<VeRecoveryRecoverContext> ve_recovery_recover_context(
    const ChildParticipant& target, const ChildPublicState& child, std::uint64_t capability_epoch,
    const crypto::ByteArray<32>& params_id, const crypto::ByteArray<33>& recovery_public_key,
    const StateId& parent_state_id);

// The target's pending share from its recovered signing share: its key
// package under the child's key package, the child roster's auth keys and
// ranks, the child's chain code and group epoch; accepted only when
// validate_local_child_share takes it for the child. The scalar's copies are
// wiped.
Result<PendingKeyShare> assemble_recovered_child_key_share(
    const ve_capsule::capsule::PrivateKey& recovered_secret, const ChildParticipant& target,
    const ChildPublicState& child, const VeRecoveryRecoverContext& context);

// Recipient-only recovery of the payload's pieces under the context (its
// binding, the child's group epoch, the target's verifying share), then
// assemble_recovered_child_key_share. A payload made for another context,
// target or key fails with "ve-capsule recipient-only recovery failed".
Result<PendingKeyShare> recover_child_key_share_under_context(
    const ve_capsule::compact_payload::CompactRecoveryPayload& payload,
    const ve_capsule::capsule::PrivateKey& recovery_key, const ChildParticipant& target,
    const ChildPublicState& child, const VeRecoveryRecoverContext& context);

// The target's pending share from a compact payload and its 32-byte recovery
// secret. In order: the target's capability; the secret as a capsule key;
// the capability's recovery key, which the secret must derive (checked
// before the payload is read); the pinned parameters; the context; the
// payload read canonically; recover_child_key_share_under_context. The
// secret's copies are wiped on every path.
Result<PendingKeyShare> recover_pending_child_key_share_from_compact_payload(
    crypto::ByteView compact_payload, const ChildParticipant& target, const ChildPublicState& child,
    const StateId& parent_state_id, crypto::ByteView recovery_secret);

// What the wallet gate of a package hands on: the wallet chain code that the
// rank-zero member's sealed seed list re-derives, or nothing.
using WalletChainCode = std::optional<crypto::SecretArray<32>>;

// The wallet gate of a recovery, run before any capsule work. A target of
// rank 1 or more must get no sealed payload. The rank-zero target gets one
// exactly when the child commits both C_w(e) and C_s; it is opened with the
// recovery secret, the seed list must re-derive the child's commitments
// (a walk over the child alone), and the newest seed gives the chain code.
// The seed list is wiped before this returns.
Result<WalletChainCode> open_package_wallet_chain_code(const ForwardSharePackage& package,
                                                       const ChildParticipant& target,
                                                       const ChildPublicState& child,
                                                       crypto::ByteView recovery_secret);

// A member's pending child share from its package, the certified child (the
// edge's certificate already verified) and its recovery secret: the wallet
// gate (before any capsule work), the compact payload of the package, the
// share recovered from it under the package's parent state; the rank-zero
// member of a wallet child gets the wallet chain code attached.
Result<PendingKeyShare> recover_pending_child_key_share_from_ve_capsule_package(
    const ForwardSharePackage& package, const ChildParticipant& target,
    const ChildPublicState& child, std::span<const AuthKey> contributor_set,
    crypto::ByteView recovery_secret);

}  // namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean
