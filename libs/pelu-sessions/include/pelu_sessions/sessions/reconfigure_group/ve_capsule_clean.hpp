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
#include "ve_capsule/capsule.hpp"
#include "ve_capsule/error.hpp"

namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::recovery_capability::RecoveryCapability;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::StateId;

// The capsule domain of reconfiguration shares.
inline constexpr std::string_view kVeCapsuleDomain = "pelu.session.reconfigure.ve-capsule.v1";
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

// One piece of a compact recovery payload: a helper's piece index and hint.
struct RecoveryPiece {
    std::uint32_t index = 0;
    crypto::ByteArray<kRecoveryHintLength> hint{};
};

// The package's pieces, ascending by piece index: each fragment's index
// among the package's own helpers and its hint, which must be exactly 65
// bytes ("ve-capsule fragment recovery hint is not HINT_LEN bytes").
Result<std::vector<RecoveryPiece>> package_recovery_pieces(const ForwardSharePackage& package);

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

}  // namespace pelu_sessions::sessions::reconfigure_group::ve_capsule_clean
