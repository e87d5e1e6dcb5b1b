// The "split-partial-secp256k1-v1" construction of a reconfiguration's
// preparation: the child adds exactly one recovery member (the recovery
// target, the roster's single New member), and its share travels in no
// forward-share package. Instead the two contributors each compute a split
// partial, a scalar; the two add up to the target's share:
//
//   round 1  every contributor broadcasts its nonce contribution and sends
//            the other its delta for the target (repairable-threshold step
//            one, weighted by its target-row coefficient); it keeps its own;
//   round 2  each sums the deltas it holds into its partial sigma and
//            broadcasts the commitment sigma*G. The rank-0 contributor (the
//            keeper) keeps its partial; the contributor of rank 1 or more
//            (the sealer) seals its partial in a capsule to the target's
//            certified recovery key K_rec and also broadcasts the capsule's
//            SHA-256 digest.
//
// After round 2 each contributor checks that the keeper's commitment A and
// the sealer's commitment B add up to the target's verifying share VS_rec and
// builds the same child state: every member's manifest entry is a self-held
// entry hash, except the target's, which is the digest of the recovery-target
// manifest binding A, B, VS_rec, K_rec, the child topology and the sealed
// partial.
//
// The preparation session runs these steps (its split-partial phases); they
// are public so that each one can be driven on its own. Errors are operation
// failures of reconfigure_group without round or party unless said
// otherwise. Deltas, partials and capsule secrets wipe themselves on every
// path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_propagation::certified_edge::split_partial::SplitPartialSealContext;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::certified_state::RecoveryTargetManifest;
using pelu_types::types::certified_state::StateId;

// What a split-partial preparation leaves beside the child state: the
// sealer's capsule of its partial (only the sealer holds its bytes; the
// keeper knows their digest from the sealer's broadcast) and the recovery
// target's manifest, whose digest is the target's manifest entry.
struct SplitPartialRecoveryArtifacts {
    std::optional<crypto::Bytes> sealed_partial;
    crypto::ByteArray<32> sealed_partial_digest{};
    RecoveryTargetManifest manifest;
};

// The recovery target of a split-partial child and its certified recovery
// key, read from its recovery public data (a capsule recovery bundle).
struct SplitPartialRecoveryTarget {
    LogicalIdentityId logical_identity_id;
    crypto::ByteArray<33> k_rec{};
    // The epoch of the capability that carries K_rec.
    std::uint64_t capability_epoch = 0;
};

// The roster's single New member: "split-partial roster must add exactly one
// recovery member" otherwise; its recovery data must decode as a capsule
// recovery bundle (the decoder's error is returned) whose key is 33 bytes
// ("split-partial K_rec must be a 33-byte public key").
Result<SplitPartialRecoveryTarget> split_partial_recovery_target(
    std::span<const ChildParticipant> child_participants);

// The context a split partial for `target` is sealed under: that of a
// one-helper capsule package of the same child (its key package bytes, the
// target's capability epoch, the group epoch, the target's identity, the
// pinned capsule parameters' id, the parent state, the chain code and K_rec).
// The sealer fills it from the preparation context; whoever later opens the
// partial fills it from the certified child state, which carries the same
// values.
Result<SplitPartialSealContext> split_partial_seal_context(
    crypto::ByteView child_public_key_package, std::uint32_t group_epoch,
    const std::optional<crypto::ByteArray<32>>& chain_code, const StateId& parent_state_id,
    const SplitPartialRecoveryTarget& target);

// What a contributor keeps from round 1 to round 2: its own delta for the
// target (secret) and the target.
struct SplitPartialOwnSplitState {
    crypto::secp256k1::Scalar self_delta;
    SplitPartialRecoveryTarget target;
};

struct SplitPartialRound1 {
    // One message per other contributor, in contributor order: round 1, to
    // that contributor, a delta batch with the single entry for the target.
    std::vector<ProtocolMessage> messages;
    SplitPartialOwnSplitState own;
};

// Round 1 of this device (the context's key share): the recovery target, the
// contributors' Birkhoff parameters, this device's position among them ("own
// auth key missing from the contributor set"), its target-row coefficient
// for the target, and its weighted share split over the contributors; its
// own part is kept ("missing self delta for the recovery target"), each other
// part goes to the contributor of that identifier ("delta recipient missing
// from contributor set"). The random parts are drawn from `rng`.
Result<SplitPartialRound1> build_split_partial_round1(
    const ReconfigureGroupPreparationContext& context,
    crypto::RandomSource& rng = crypto::os_random());

// This device's partial from the round's directed messages (the nonce
// broadcasts already taken out), checked message by message in batch order:
// addressed to this device ("split-partial delta round routes deltas only to
// the intended helper"), one per sender ("duplicate split-partial delta
// sender"), a delta batch (label "split-partial-delta-batch") of exactly one
// entry ("split-partial delta batch must carry exactly the recovery target")
// for the target ("split-partial delta batch targets an unexpected
// identity"), a 32-byte scalar ("invalid split-partial delta: " and the
// decoding error's text). With the own delta there must be one delta per
// contributor ("split-partial delta round must cover the exact contributor
// set"); the partial is their sum.
Result<crypto::secp256k1::Scalar> split_partial_sigma(const AuthKey& own_auth_key,
                                                      std::span<const AuthKey> contributors,
                                                      const SplitPartialOwnSplitState& own,
                                                      std::span<const ProtocolMessage> directed);

// This device's partial and what it publishes of it.
struct SplitPartialOwnState {
    // The sealer; the keeper keeps its partial unsealed.
    bool sealed = false;
    crypto::secp256k1::Scalar sigma;
    // sigma*G, compressed.
    crypto::ByteArray<33> commitment{};
    // The sealer's capsule of sigma to K_rec and the capsule's SHA-256.
    std::optional<crypto::Bytes> sealed_partial;
    std::optional<crypto::ByteArray<32>> sealed_partial_digest;
};

// The commitment of `sigma` ("split-partial sigma is not a valid secret
// (retry the ceremony): " and the capsule library's text for a zero sigma).
// A contributor of rank 0 in its key share stops there; one of rank 1 or more
// seals sigma to K_rec ("certified K_rec is not a valid key: ", "failed to
// seal the split partial: ", each with the library's text) under
// split_partial_seal_context of the context and the target, in the capsule
// context "pelu.session.reconfigure.split-partial.v1", drawing from `rng`.
Result<SplitPartialOwnState> build_split_partial_commitment(
    const ReconfigureGroupPreparationContext& context, const SplitPartialOwnSplitState& own,
    const crypto::secp256k1::Scalar& sigma, crypto::RandomSource& rng = crypto::os_random());

// The keeper's and the sealer's commitments of a finished round 2.
struct SplitPartialCommitments {
    AuthKey keeper{};
    AuthKey sealer{};
    crypto::ByteArray<33> a_point{};  // the keeper's
    crypto::ByteArray<33> b_point{};  // the sealer's
    crypto::ByteArray<32> sealed_partial_digest{};
};

// The round-2 checks, in order: every message a broadcast (security
// violation malicious_party "ReconfigureGroup round <round> expects broadcast
// messages only", naming the sender); the senders exactly the other
// contributors; each message a commitment broadcast (label
// "split-partial-commitment-broadcast") of 33 bytes ("partial commitment must
// be 33 bytes"), one per sender ("duplicate split-partial commitment
// broadcast"); with this device's own they cover the contributors ("split-
// partial round must cover the exact contributor set"); by the ranks of
// `key_share`, exactly one contributor of rank 0 ("split-partial requires a
// rank-0 contributor", "... exactly one rank-0 contributor") and exactly one
// of rank 1 or more ("split-partial requires a rank >= 1 contributor", "...
// exactly one rank >= 1 contributor"); the keeper publishes no digest ("the
// keeper contributor must not publish a sealed partial"), the sealer one
// ("the sealer contributor must publish the sealed-partial digest").
Result<SplitPartialCommitments> collect_split_partial_commitments(
    const pelu_types::types::keyshare::KeyShare& key_share, const AuthKey& own_auth_key,
    std::span<const AuthKey> contributors, const SplitPartialOwnState& own,
    std::span<const ProtocolMessage> messages, std::uint8_t round);

// The child state and what goes with it.
struct SplitPartialChildState {
    ChildPublicState child;
    SplitPartialRecoveryArtifacts artifacts;
};

// The split-partial child, in order: the target is in the child roster
// ("recovery target missing from the child roster"); VS_rec is its verifying
// share in the context ("recovery target missing from the derived public key
// package"), compressed; A and B read as compressed non-identity points
// (named "a_point" and "b_point"); A + B must be VS_rec ("split-partial
// commitments do not sum to the certified recovery verifying share (A + B !=
// VS_rec)"); then the child topology digest, the recovery-target manifest
// (K_rec at its capability epoch, the sealed partial's digest, the parent
// state, the group epoch) and the child state of the context's roster,
// threshold, epochs and identity lists, with one manifest entry per member
// (committed by all contributors): the target's carries the manifest's
// digest, everyone else's its self-held entry hash. `sealed_partial` is the
// sealer's own capsule, kept in the artifacts; the keeper passes none.
Result<SplitPartialChildState> finalize_split_partial_child_state(
    const ReconfigureGroupPreparationContext& context, const SplitPartialRecoveryTarget& target,
    const SplitPartialCommitments& commitments, std::optional<crypto::Bytes> sealed_partial);

}  // namespace pelu_sessions::sessions::reconfigure_group
