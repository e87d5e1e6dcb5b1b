// How the shares of a child group are made without anybody learning one.
//
// The helpers (the parent's contributors, exactly threshold-many) each split
// their own share, weighted by their Birkhoff target-row coefficient for a
// child member, into one random delta per helper (repairable-threshold step
// one); the deltas of one helper add up to its weighted share. Each helper
// adds the deltas it received for a child member into one fragment value,
// sigma (step two); the sigmas of all helpers add up to the member's share.
// Each sigma is sealed to the member, and the fragments of all helpers form
// the member's forward-share package.
//
// Round one: build_round1_delta_messages. Round two:
// build_round2_fragment_entries. Then assemble_forward_share_packages gathers
// every helper's fragments per child member. derive_child_verifying_shares
// gives the child's public verifying shares up front, which every fragment is
// bound to.
//
// Operation failures here are of operation reconfigure_group, with no round
// and no party. Deltas and sigmas wipe themselves, on error paths too.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "quorix_core/keys.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ForwardShareFragment;
using pelu_types::types::certified_state::LogicalIdentityId;

// This helper's own delta for each child member, kept between the rounds.
using SelfDeltaMap = std::map<LogicalIdentityId, crypto::secp256k1::Scalar>;

struct Round1DeltaMessages {
    // One directed message per other contributor, in contributor order.
    std::vector<ProtocolMessage> messages;
    SelfDeltaMap self_deltas;
};

// One other helper's round-one deltas for this device, by child identity.
struct ReceivedDeltaBatch {
    AuthKey sender{};
    std::map<LogicalIdentityId, crypto::SecretBytes> deltas;
};

// Every helper's fragments for one child member, by child identity.
using AssembledFragments = std::map<LogicalIdentityId, std::vector<ForwardShareFragment>>;

// The weight of helper `own_index` for the child member's share: the
// child's Birkhoff parameter (its auth key's identifier and its rank), then
// the helpers' target-row coefficients for it. Fails with "contributor set
// is not Birkhoff-authorized for redistribution" when the helpers cannot
// express the child's row, and "target-row coefficient missing for own
// helper index" for an index past the helpers.
Result<crypto::secp256k1::Scalar> own_target_row_coefficient(
    std::span<const pelu_math::birkhoff::BirkhoffParameter> helpers, std::size_t own_index,
    const ChildParticipant& child);

// Round one: per child member in roster order, this helper's weighted share
// is split over the helpers; its own part is kept, every other part goes into
// the batch for that helper. Each other contributor gets one message (round
// 1, from `own_auth_key`, to the contributor, the CBOR delta batch sorted by
// identity, no tag). The random parts are drawn from `rng`.
Result<Round1DeltaMessages> build_round1_delta_messages(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    crypto::RandomSource& rng = crypto::os_random());

// The checks of the received round-one batches, in order: the senders are
// exactly the other contributors (security violation "delta sender set
// mismatch"); then per message: addressed to this device, one per sender,
// a delta batch, one entry per child member, only child identities, none
// twice. The batches come back in message order.
Result<std::vector<ReceivedDeltaBatch>> read_round1_delta_batches(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    std::span<const ProtocolMessage> messages);

// This helper's sigma for one child member: the own delta ("missing own
// delta for child identity"), every batch's delta for the member ("delta
// batch did not cover every child identity"), each read as a 32-byte delta
// (a validation error "invalid delta from " and the sender), summed own
// first and then in batch order.
Result<crypto::secp256k1::Scalar> round2_child_sigma(const SelfDeltaMap& self_deltas,
                                                     std::span<const ReceivedDeltaBatch> batches,
                                                     const ChildParticipant& child);

// Round two: read_round1_delta_batches, then round2_fragment_entries. The
// entries come back sorted by identity. Sealing draws from `rng`.
Result<std::vector<ReconfigurePreparationFragmentEntry>> build_round2_fragment_entries(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const SelfDeltaMap& self_deltas, std::span<const ProtocolMessage> messages,
    crypto::RandomSource& rng = crypto::os_random());

// The per-child step of round two, for each child member in roster order:
// round2_child_sigma, then build_round2_fragment_entry. The first failure
// ends the loop; the entries are in roster order.
Result<std::vector<ReconfigurePreparationFragmentEntry>> round2_fragment_entries(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const SelfDeltaMap& self_deltas, std::span<const ReceivedDeltaBatch> batches,
    crypto::RandomSource& rng = crypto::os_random());

// One child member's fragment entry from this helper's sigma, by the
// context's package construction: a capsule fragment for
// "ve-capsule-secp256k1-v1"; the two other constructions never build one.
Result<ReconfigurePreparationFragmentEntry> build_round2_fragment_entry(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    const ChildParticipant& child, const crypto::secp256k1::Scalar& sigma,
    crypto::RandomSource& rng = crypto::os_random());

// Every helper's fragment per child member: the own entries with this device
// as helper, then each received fragment batch (one entry per child member,
// no identity twice) with its sender as helper. Every child member must end
// with exactly one fragment per contributor. Wallet material in the batches
// is not looked at here.
Result<AssembledFragments> assemble_forward_share_packages(
    const AuthKey& own_auth_key, const ReconfigureGroupPreparationContext& context,
    std::span<const ReconfigurePreparationFragmentEntry> own_entries,
    std::span<const ProtocolMessage> messages);

// The verifying share of every child member, by FROST identifier: a
// contributor's is its share in the refreshed package (which its sigmas
// reproduce), anyone else's is interpolated from the helpers' shares with
// their ranks in `key_share`.
Result<quorix_core::keys::PublicKeyPackage::VerifyingShares> derive_child_verifying_shares(
    std::span<const AuthKey> contributors,
    const quorix_core::keys::PublicKeyPackage& refreshed_public_key_package,
    const pelu_types::types::keyshare::KeyShare& key_share,
    std::span<const ChildParticipant> child_participants);

}  // namespace pelu_sessions::sessions::reconfigure_group
