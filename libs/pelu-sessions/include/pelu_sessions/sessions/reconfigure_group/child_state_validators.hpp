// Checks on the child state that a reconfiguration proposes:
//
// - the authorization-set check: the child roster against the pre-refresh
//   parent roster, the refreshed share and the rank topology. Its core is the
//   contributor-preservation wall: every member whose share authorized the
//   change stays in the child, so no quorum can vote members out from under
//   their own shares; a substitution opens the wall for exactly one slot,
//   whose successor re-occupies its rank;
// - the shape of the child public state the preparation would certify;
// - the enrollment binding every new member carries, which pins the recovery
//   key the contributors reviewed (for a substitution successor, also the
//   member it replaces);
// - which package construction a new member's recovery public data supports:
//   its recovery key must be a ve-capsule key under the pinned capsule
//   parameters, vouched for by the member's own auth key, so that shares
//   sealed to it during the ceremony can be opened only by that member;
// - a forward-share package against its manifest entry and the child edge.
//
// Each is a pure function; the first rule that fails decides the error.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::ChildSharePackageEntry;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::VeCapsuleSecp256k1V1RecoveryPublicDataBundle;

// What the authorization-set check hands on to the shape check.
struct AuthorizationSetOutcome {
    // The parent members that leave, ascending.
    std::vector<LogicalIdentityId> retired_logical_ids;
    // The parent's tombstones and the retired ids, ascending.
    std::vector<LogicalIdentityId> successor_tombstones;
};

// The child roster may follow from this refresh. In order: the refreshed
// share is past epoch 0; a share without party ranks allows only rank-0
// members; the child topology admits a signer set and no stale-share
// composition; the parent roster holds no key twice; every contributor is a
// parent member; new members are not parent members and preserved ones are,
// at their parent rank; some child member holds rank 0; preserved members
// keep their parent recovery keys; the contributor-preservation wall; this
// device stays, unless it is the substituted member. The retired ids are the
// parent members not preserved.
pelu_types::error::Result<AuthorizationSetOutcome>
validate_preparation_child_participants_for_authorization_set(
    std::span<const RankedKey> ranked_parent_roster, std::uint16_t threshold,
    std::uint32_t group_epoch, bool share_carries_party_ranks, const AuthKey& own_auth_key,
    std::span<const AuthKey> threshold_contributors,
    std::span<const ChildParticipant> child_participants,
    const ParentRecoveryKeyFingerprintMap& recovery_key_fingerprints,
    std::span<const LogicalIdentityId> parent_tombstones,
    const std::optional<SubstitutionPairing>& substitution);

// At least one child member holds rank 0 (an empty roster fails as well): a
// roster of recovery shares alone could never sign.
pelu_types::error::Result<void> validate_child_roster_has_signing_share(
    std::span<const ChildParticipant> child_participants);

// Every preserved child member is in the map with its own fingerprint; new
// members are not looked at.
pelu_types::error::Result<void> validate_preserved_recovery_key_continuity(
    const ParentRecoveryKeyFingerprintMap& recovery_key_fingerprints,
    std::span<const ChildParticipant> child_participants);

// Every threshold contributor is in the preserved set. A substitution
// instead requires: the retired member is a contributor and the only one
// left out, a parent member, and the only parent member left out; the new
// member is no parent member, the only new child member, at the retired
// member's rank.
pelu_types::error::Result<void> validate_contributor_preservation_wall(
    std::span<const RankedKey> ranked_parent_roster,
    std::span<const AuthKey> threshold_contributors,
    std::span<const ChildParticipant> child_participants, const std::set<AuthKey>& preserved,
    const std::optional<SubstitutionPairing>& substitution);

// Builds, and drops, the child public state that the preparation would
// certify: one package entry per member (contributors as contributor set,
// the hash still zero) and the state ("reconfigure_roster_v1", capability
// "reconfigure-group-prepare-flat-v1", the share's threshold, chain code and
// epoch). Only an error of the two constructors comes back.
pelu_types::error::Result<void> validate_preparation_child_state_shape(
    const StateId& parent_state_id, const KeyShare& refreshed_key_share,
    PackageConstructionId construction, std::span<const ChildParticipant> child_participants,
    std::span<const LogicalIdentityId> retired_logical_ids,
    std::span<const LogicalIdentityId> tombstoned_logical_ids, crypto::ByteView public_key_package,
    std::span<const AuthKey> threshold_contributors);

// Every new child member carries the binding the contributors can recompute:
// the substitution binding for the pairing's new member, the reviewed
// enrollment binding for any other. A substitution cannot run under the
// split-partial construction (both need the single new member).
pelu_types::error::Result<void> validate_preparation_enrollment_bindings(
    const StateId& parent_state_id, PackageConstructionId child_construction,
    std::span<const ChildParticipant> child_participants,
    const std::optional<SubstitutionPairing>& substitution);

// The binding of a substitution successor: the pairing's checks, the
// construction its recovery public data supports, then SHA-256 of
// "pelu/reconfigure-group/substitution-binding/v2" and, each framed by its
// u64 big-endian length, the parent state id, the new auth key, the
// construction's name and recovery key type, the recovery public key, the
// rank byte and the retired auth key.
pelu_types::error::Result<crypto::ByteArray<32>> reconfigure_group_substitution_binding_hash(
    const StateId& parent_state_id, const AuthKey& new_auth_key,
    crypto::ByteView recovery_public_key, std::uint8_t rank, const AuthKey& retired_auth_key);

// The construction a new member with this auth key and recovery public data
// can be enrolled under; today only "ve-capsule-secp256k1-v1". Bytes that are
// no ve-capsule recovery public-data bundle are refused with context
// "recovery_public_data", "recovery public data is not a supported
// ReconfigureGroup recovery key bundle" (the decoder's own error is dropped);
// a bundle that decodes must then pass
// validate_ve_capsule_recovery_public_data_for_enrollment.
pelu_types::error::Result<PackageConstructionId> package_construction_for_recovery_public_data(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data);

// In order: a new participant with this auth key and data must be valid (its
// error passes through), the bundle's params hash must be the pinned v1
// capsule profile's id, its public key 33 bytes and a non-identity capsule
// key, and its provenance signature must verify for the auth key.
pelu_types::error::Result<void> validate_ve_capsule_recovery_public_data_for_enrollment(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data,
    const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& bundle);

// The package is the one its manifest entry commits, for this child edge:
// the entry's contributors are the certificate's attesters in the same
// order; the package runs from the child's parent to the child; its target,
// recovery-key fingerprint and hash are the entry's; its helpers are the
// entry's contributors in the same order. Every error carries `context` and
// names the entry's identity.
pelu_types::error::Result<void> validate_package_against_manifest_entry(
    const ForwardSharePackage& package, const ChildSharePackageEntry& entry,
    const ChildPublicState& child, const StateId& child_state_id,
    std::span<const AuthKey> attester_auth_keys, std::string_view context);

}  // namespace pelu_sessions::sessions::reconfigure_group
