// One device's side of a group reconfiguration, from its parent state to the
// point where the members attest the child. It chains two message-driven
// sub-sessions:
//
//   1. the refresh: the parent's contributors (exactly threshold-many) refresh
//      their shares; the group key stays (RefreshSession, protocol type 4);
//   2. the preparation: the contributors deal the refreshed secret out to the
//      child roster and build the child state, its packages and their own
//      child shares (ReconfigureGroupPreparationSession, protocol type 6);
//
// and then waits in AwaitingAttestationSignature. There the caller takes the
// durability checkpoint and stores it BEFORE it signs or sends any
// attestation of the child, collects the members' attestations itself and
// drops the session; the certified result is built later with
// ReconfigureGroupOutput::create.
//
// Calling order: in state Ready ask protocol_type() and current_nonce(), call
// generate_messages and tag every message under that type and nonce with the
// device's auth key before sending the batch; in state WaitingForMessages
// hand the other contributors' messages of the round to process_messages in
// one batch. When a sub-session completes the state reads Ready, and the
// next generate_messages opens the next phase and returns an empty list.
//
// Any error of a sub-session makes the session Failed for good;
// invalid-state errors change nothing. protocol_type, current_nonce and
// durability_checkpoint change nothing. Single-threaded; randomness is drawn
// only inside the sub-sessions, from the source each call is given.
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
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/sessions/reconfigure_group/split_partial.hpp"
#include "pelu_sessions/sessions/refresh.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

// The outward state. Its names are what invalid-state errors print.
enum class ReconfigureGroupCeremonyState : std::uint8_t {
    Ready = 0,                         // generate_messages is next
    WaitingForMessages = 1,            // process_messages is next
    AwaitingAttestationSignature = 2,  // the durability checkpoint is ready
    Failed = 3,                        // terminal
};
// "Ready", "WaitingForMessages", "AwaitingAttestationSignature", "Failed".
std::string_view debug_string(ReconfigureGroupCeremonyState state) noexcept;

// What the caller stores before any attestation of the child leaves the
// device, all copied from the prepared artifacts.
struct ReconfigureGroupDurabilityCheckpoint {
    // This device's share of the child in its stored form; secret.
    pelu_types::types::stored_keyshare::StoredKeySharePayload pending_key_share;
    ChildPublicState child_public_state;
    // In the order of the child's package entries.
    std::vector<ForwardSharePackage> forward_share_packages;
    // The contributors the child's manifest commits, ascending: the members
    // whose attestations the certificate must carry.
    std::vector<AuthKey> attester_auth_keys;
};

class ReconfigureGroupCeremonySession {
public:
    // The ceremony of this device (`key_share`, borrowed) in state Ready with
    // the refresh as its first phase. In order: the share and the child
    // roster against the public parent (validate_complete_reconfiguration_
    // parent, which gives the parent state id and recovery-key fingerprints);
    // the wallet input (validate_reconfiguration_wallet_input: the rank-0
    // member of a wallet group brings the seed list, nobody else one); the
    // refresh (exactly threshold-many contributors, each a parent member,
    // this device among them). The seed list is consumed and wiped whatever
    // happens; the host key moves into the refresh; the ceremony value seeds
    // both sub-sessions' nonces. The refresh's round 1 draws from `rng`.
    static Result<ReconfigureGroupCeremonySession> new_with_public_parent_and_contributors(
        const KeyShare& key_share, const ChildPublicState& public_parent,
        std::optional<WalletSeedList> wallet_seed_list, std::vector<AuthKey> contributor_auth_keys,
        std::vector<ChildParticipant> child_participants,
        std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
        const crypto::ByteArray<32>& ceremony_value,
        crypto::RandomSource& rng = crypto::os_random());

    ReconfigureGroupCeremonySession(ReconfigureGroupCeremonySession&&) noexcept = default;
    ReconfigureGroupCeremonySession& operator=(ReconfigureGroupCeremonySession&&) noexcept =
        default;
    ReconfigureGroupCeremonySession(const ReconfigureGroupCeremonySession&) = delete;
    ReconfigureGroupCeremonySession& operator=(const ReconfigureGroupCeremonySession&) = delete;
    ~ReconfigureGroupCeremonySession();

    // 4 in the refresh, 6 in the preparation; otherwise an invalid-state
    // error (expected "message-producing phase", got
    // "AwaitingAttestationSignature" or "Failed").
    Result<std::uint8_t> protocol_type() const;
    // The active sub-session's nonce, which this round's messages are tagged
    // and checked under; fails as protocol_type does.
    Result<crypto::ByteArray<32>> current_nonce() const;

    // Only in state Ready: the active phase's messages (then
    // WaitingForMessages), or, once its sub-session is complete, an empty
    // list: the refresh's end opens the preparation (state Ready), the
    // preparation's end holds the prepared artifacts (state
    // AwaitingAttestationSignature). Opening the preparation draws from `rng`.
    Result<std::vector<ProtocolMessage>> generate_messages(
        crypto::RandomSource& rng = crypto::os_random());
    // Only in state WaitingForMessages: the round's batch goes to the active
    // sub-session; the state follows its state (a completed sub-session reads
    // Ready). The preparation's sealing draws from `rng`.
    Result<void> process_messages(std::span<const ProtocolMessage> messages,
                                  crypto::RandomSource& rng = crypto::os_random());

    // Only in AwaitingAttestationSignature (else expected
    // "AwaitingAttestationSignature", got the state's name), for a device that
    // holds a share of the child.
    Result<ReconfigureGroupDurabilityCheckpoint> durability_checkpoint() const;

    ReconfigureGroupCeremonyState state() const noexcept { return state_; }
    // What a split-partial preparation left beside the child; empty before
    // the preparation completes and for the capsule construction.
    const std::optional<SplitPartialRecoveryArtifacts>& split_partial_recovery_artifacts()
        const noexcept {
        return split_partial_recovery_artifacts_;
    }

private:
    // Tests hand a replayed preparation its batches directly, to see what it
    // still accepts after a refusal that ends the ceremony.
    friend struct ReconfigureGroupCeremonySessionTestAccess;

    struct Awaiting {
        PreparedReconfigureGroupArtifacts artifacts;
        crypto::ByteArray<32> statement_hash{};
        crypto::Bytes attestation_signing_message;
    };
    // monostate is the Failed phase: the slot holds it while an operation
    // runs, so a call that never returned leaves the session Failed.
    using Phase = std::variant<std::monostate, refresh::RefreshSession,
                               ReconfigureGroupPreparationSession, Awaiting>;

    ReconfigureGroupCeremonySession() = default;

    Result<std::vector<ProtocolMessage>> generate_in_refresh(refresh::RefreshSession refresh,
                                                             crypto::RandomSource& rng);
    Result<std::vector<ProtocolMessage>> generate_in_preparation(
        ReconfigureGroupPreparationSession preparation);
    pelu_types::error::CryptoError fail(pelu_types::error::CryptoError error);

    ParentRecoveryKeyFingerprintMap recovery_key_fingerprints_;
    std::optional<SplitPartialRecoveryArtifacts> split_partial_recovery_artifacts_;
    std::vector<RankedKey> ranked_roster_;
    std::vector<LogicalIdentityId> parent_tombstones_;
    std::vector<ChildParticipant> child_participants_;
    ReconfigurationWalletInput wallet_input_;
    Phase phase_;
    StateId parent_state_id_;
    crypto::ByteArray<32> ceremony_value_{};
    ReconfigureGroupCeremonyState state_ = ReconfigureGroupCeremonyState::Ready;
    AuthKey own_auth_key_{};
};

}  // namespace pelu_sessions::sessions::reconfigure_group
