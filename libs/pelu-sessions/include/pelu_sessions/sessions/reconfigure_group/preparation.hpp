// The preparation of a reconfiguration: after the parent's contributors
// (exactly threshold-many) have refreshed their shares, each runs one
// ReconfigureGroupPreparationSession to deal the refreshed group secret out to
// the child roster and to build the child's public state, its forward-share
// packages and its own pending child share. It ends with
// PreparedReconfigureGroupArtifacts, which the members then attest.
//
// Under "ve-capsule-secp256k1-v1" it runs two rounds:
//   1. every contributor broadcasts a 32-byte nonce contribution and sends
//      each other contributor its share deltas for every child member;
//   2. every contributor broadcasts its fragment batch: one capsule per child
//      member sealing the sum of the deltas it received for that member, and,
//      from the child's rank-zero member in a group with a wallet, the wallet
//      material of the child's epoch.
// After round 2 each contributor assembles the same packages and child state.
// Under "split-partial-secp256k1-v1" the two rounds are those of
// split_partial.hpp and no package is assembled.
//
// Calling order: generate_messages in state Ready (the caller tags each
// message under protocol type 6 and current_nonce() and sends it),
// process_messages with the other contributors' messages of the round in one
// batch in state WaitingForMessages, and finalize once Complete. Round 1 is
// authenticated under a nonce bound to the ceremony, the contributors, the
// group key and the proposed child roster, round 2 under the nonce all
// contributions shape.
//
// A batch is checked message by message (round, tag, one message per sender,
// recipient and round) before any round work; a failure there leaves the
// session as it was. A failure of the round work leaves it Failed for good,
// with its secrets wiped. Invalid-state errors change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/toolkit/dedup.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_sessions/sessions/reconfigure_group/split_partial.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::wallet_chain_code::WalletSeedList;
using wallet_seed_payload::WalletEpochMaterial;

// The outward state. Its names are what invalid-state errors print.
enum class ReconfigureGroupState : std::uint8_t {
    Ready = 0,               // generate_messages is next
    WaitingForMessages = 1,  // process_messages is next
    Complete = 2,            // finalize is next
    Failed = 3,              // terminal
};
// "Ready", "WaitingForMessages", "Complete", "Failed".
std::string_view debug_string(ReconfigureGroupState state) noexcept;

// The construction every child member's recovery key type asks for, checked
// member by member. In order: an empty roster (context "child_participants",
// got "0"); the first member's type decides ("ve-capsule-secp256k1-recovery-v1"
// 1, "split-partial-secp256k1-recovery-v1" 2; the founding-only
// "none-all-live-self-held-v1" and unknown types are refused); then for each
// member: it is exactly what ChildParticipant::create makes of its keys, its
// type is the first member's, a capsule member's recovery data supports the
// capsule construction, and a new split-partial member's data is a capsule
// recovery bundle fit for enrollment.
Result<PackageConstructionId> package_construction_for_child(
    std::span<const ChildParticipant> child_participants);

// The wallet of the child's epoch as its rank-zero member prepares it.
struct PreparedWalletEpoch {
    // The commitments C_w(e) and C_s with the seed list sealed to the
    // rank-zero member's recovery key.
    WalletEpochMaterial material;
    // What the rank-zero member's child share carries; secret.
    crypto::SecretArray<32> wallet_chain_code;
};

// The child's wallet epoch from the seed list (wiped when this returns): the
// newest seed gives the chain code for the parent state id, C_w for the
// context's group epoch and C_s; the whole list is sealed to the capsule key
// of `rank_zero`'s recovery capability, bound to the parent state id and its
// identity. Draws the seal's randomness from `rng`.
Result<PreparedWalletEpoch> seal_reconfiguration_wallet_epoch(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& rank_zero,
    WalletSeedList seeds, crypto::RandomSource& rng = crypto::os_random());

namespace detail {
// The canonical-form check of one child member: create() of its keys,
// type, data, rank, kind and binding must give back every field as given
// (context "child_participants", "child participant CBOR is not canonical
// for its auth and recovery key"). A ChildParticipant is only ever made by
// create() or read through it, so package_construction_for_child cannot
// meet a drifted member; the tests reach the check here.
Result<void> validate_child_participant_is_canonical(
    const pelu_types::types::certified_state::ChildParticipantRepr& participant);
}  // namespace detail

class ReconfigureGroupPreparationSession {
public:
    // One contributor's preparation, with its round-1 messages queued (state
    // Ready, round 1; the first message is this device's nonce broadcast).
    //
    // `refreshed` is this device's share after the refresh (its auth keys
    // are the contributors); `ranked_roster` the parent's members with their
    // ranks, ascending; `recovery_key_fingerprints` and `parent_tombstones`
    // come from the certified parent; the wallet input is consumed (its seed
    // list wiped on every path); `child_participants` is the proposed child
    // roster. The ceremony passes no substitution.
    //
    // Checks, in order: the share's FROST data; the child roster against the
    // parent roster and the refreshed share; the package construction; the
    // new members' enrollment bindings; exactly threshold-many contributors;
    // the child's verifying shares and key package; the child state's shape;
    // the wallet rules (a wallet transition needs the capsule construction
    // and exactly one rank-zero child member, which alone brings the seed
    // list; no other device brings one). The nonce contribution, the deltas
    // and the wallet seal draw from `rng`.
    static Result<ReconfigureGroupPreparationSession> new_with_parent_recovery_key_fingerprints(
        const StateId& parent_state_id, const KeyShare& refreshed,
        std::span<const RankedKey> ranked_roster,
        ParentRecoveryKeyFingerprintMap recovery_key_fingerprints,
        std::span<const LogicalIdentityId> parent_tombstones,
        ReconfigurationWalletInput wallet_input, std::vector<ChildParticipant> child_participants,
        const crypto::ByteArray<32>& ceremony_value,
        std::optional<SubstitutionPairing> substitution,
        crypto::RandomSource& rng = crypto::os_random());

    ReconfigureGroupPreparationSession(ReconfigureGroupPreparationSession&&) noexcept = default;
    ReconfigureGroupPreparationSession& operator=(ReconfigureGroupPreparationSession&&) noexcept =
        default;
    ReconfigureGroupPreparationSession(const ReconfigureGroupPreparationSession&) = delete;
    ReconfigureGroupPreparationSession& operator=(const ReconfigureGroupPreparationSession&) =
        delete;
    ~ReconfigureGroupPreparationSession();

    // Only in state Ready: the queued messages, untagged (then
    // WaitingForMessages); or, with nothing queued once the artifacts are
    // prepared, an empty list (then Complete).
    Result<std::vector<ProtocolMessage>> generate_messages();
    // Only in state WaitingForMessages: this round's messages of every other
    // contributor, in one batch. Sealing the round-2 fragments draws from
    // `rng`.
    Result<void> process_messages(std::span<const ProtocolMessage> messages,
                                  crypto::RandomSource& rng = crypto::os_random());
    // Only in state Complete: the prepared artifacts. Ends the session
    // whatever the outcome.
    Result<PreparedReconfigureGroupArtifacts> finalize() &&;

    ReconfigureGroupState state() const noexcept { return state_; }
    std::uint8_t round() const noexcept { return round_; }
    // The 32-byte nonce this round's messages are tagged and checked under.
    const crypto::ByteArray<32>& current_nonce() const noexcept {
        return authenticator_.session_id();
    }
    // The refreshed share's auth keys, in its order.
    const std::vector<AuthKey>& contributor_auth_keys() const noexcept {
        return contributor_auth_keys_;
    }
    const AuthKey& own_auth_key() const noexcept { return own_auth_key_; }

private:
    friend struct ReconfigureGroupPreparationSessionTestAccess;  // tests read the wallet epoch

    // The inner phases. Each active one owns the share-construction context
    // (a copy of the refreshed share), so dropping a phase wipes its secrets.
    struct DeltaRound {
        ReconfigureGroupPreparationContext context;
        SelfDeltaMap own_deltas;
    };
    struct FragmentRound {
        ReconfigureGroupPreparationContext context;
        std::vector<ReconfigurePreparationFragmentEntry> own_entries;
    };
    // The split-partial construction's two rounds (split_partial.hpp).
    struct SplitPartialDeltaRound {
        ReconfigureGroupPreparationContext context;
        SplitPartialOwnSplitState own;
    };
    struct SplitPartialCommitmentRound {
        ReconfigureGroupPreparationContext context;
        SplitPartialRecoveryTarget target;
        std::unique_ptr<SplitPartialOwnState> own;
    };
    struct Done {};
    // Empty (monostate) while a phase runs and after one failed.
    using Phase = std::variant<std::monostate, DeltaRound, FragmentRound, SplitPartialDeltaRound,
                               SplitPartialCommitmentRound, Done>;

    explicit ReconfigureGroupPreparationSession(auth::MessageAuthenticator authenticator)
        : authenticator_(std::move(authenticator)) {}

    Result<void> check_message(const ProtocolMessage& message);
    Result<void> advance_phase(std::span<const ProtocolMessage> messages,
                               crypto::RandomSource& rng);
    Result<Phase> run_delta_round(DeltaRound phase, std::span<const ProtocolMessage> messages,
                                  crypto::RandomSource& rng);
    Result<Phase> run_finalize(FragmentRound phase, std::span<const ProtocolMessage> messages);
    Result<Phase> run_split_partial_delta_round(SplitPartialDeltaRound phase,
                                                std::span<const ProtocolMessage> messages,
                                                crypto::RandomSource& rng);
    Result<Phase> run_split_partial_commitment_round(SplitPartialCommitmentRound phase,
                                                     std::span<const ProtocolMessage> messages);
    // Round 1's nonce contributions: the full nonce replaces the
    // authenticator's; the directed messages are returned.
    Result<std::vector<ProtocolMessage>> take_round1_nonces(
        std::span<const ProtocolMessage> messages);
    std::set<AuthKey> other_contributors() const;

    std::optional<PreparedReconfigureGroupArtifacts> prepared_;
    std::vector<AuthKey> contributor_auth_keys_;
    std::vector<ProtocolMessage> outbox_;
    std::optional<PreparedWalletEpoch> wallet_epoch_;
    Phase phase_;
    dedup::DedupTracker dedup_{1};
    auth::MessageAuthenticator authenticator_;
    std::optional<SubstitutionPairing> substitution_;
    // Until round 1 is processed; wiped with the session.
    std::optional<NonceContribution> own_nonce_contribution_;
    bool wallet_transition_ = false;
    ReconfigureGroupState state_ = ReconfigureGroupState::Ready;
    AuthKey own_auth_key_{};
    std::uint8_t round_ = 1;
};

}  // namespace pelu_sessions::sessions::reconfigure_group
