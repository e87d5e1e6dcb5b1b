// The share-construction context: the checked inputs and derived values that
// every step of a share construction reads. A reconfiguration's preparation
// fills it from the refreshed share and the proposed child roster; a founding
// fills it from the key generation's result and the founding roster. The
// deltas, fragments and packages of both are made from it, and a device's own
// pending child share is built from it at the end.
//
// It holds a copy of this device's key share, so it is secret: it is
// move-only, copied only through clone(), and the share wipes itself when the
// context is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "quorix_core/keys.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

struct ReconfigureGroupPreparationContext {
    // This device's share: its FROST key package is the device's new key
    // package, its auth key the device's identity, its ranked roster gives
    // the helpers' ranks. A reconfiguration puts the refreshed share here, a
    // founding the share the key generation made.
    pelu_types::types::keyshare::KeyShare key_share;
    // The state the child succeeds (a founding: its genesis binding hash).
    pelu_types::types::certified_state::StateId parent_state_id;
    // The ceremony's 32-byte value (a founding: its ceremony id).
    crypto::ByteArray<32> ceremony_value{};
    // The helpers, exactly threshold-many, in contributor order. Each one
    // deals deltas, makes one fragment per child member and holds one piece
    // index in every package.
    std::vector<AuthKey> contributor_auth_keys;
    // The parent's members with their ranks, ascending by key.
    std::vector<RankedKey> ranked_roster;
    // The two identity lists of the authorization-set check (the members that
    // leave, and the child's tombstones), kept for the child state.
    std::vector<pelu_types::types::certified_state::LogicalIdentityId> retired_logical_ids;
    std::vector<pelu_types::types::certified_state::LogicalIdentityId> tombstoned_logical_ids;
    // The child roster, in roster order.
    std::vector<pelu_types::types::certified_state::ChildParticipant> child_participants;
    // One verifying share per child member, by FROST identifier
    // (derive_child_verifying_shares).
    quorix_core::keys::PublicKeyPackage::VerifyingShares child_verifying_shares;
    // The child's FROST public key package, serialized: the bytes the child
    // state carries and every capsule of the construction is bound to.
    crypto::Bytes child_public_key_package;
    pelu_types::types::certified_state::PackageConstructionId package_construction =
        pelu_types::types::certified_state::PackageConstructionId::VeCapsuleSecp256k1V1;
    std::uint16_t threshold = 0;
    // The child's group epoch.
    std::uint32_t group_epoch = 0;
    // The child's chain code.
    std::optional<crypto::ByteArray<32>> chain_code;

    ReconfigureGroupPreparationContext() = default;
    ReconfigureGroupPreparationContext(ReconfigureGroupPreparationContext&&) noexcept = default;
    ReconfigureGroupPreparationContext& operator=(ReconfigureGroupPreparationContext&&) noexcept =
        default;
    ReconfigureGroupPreparationContext(const ReconfigureGroupPreparationContext&) = delete;
    ReconfigureGroupPreparationContext& operator=(const ReconfigureGroupPreparationContext&) =
        delete;

    // A deep copy, the key share included.
    ReconfigureGroupPreparationContext clone() const;

    const AuthKey& own_auth_key() const noexcept { return key_share.own_auth_key; }
};

}  // namespace pelu_sessions::sessions::reconfigure_group
