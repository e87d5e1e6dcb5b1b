/*
 * Runs a reconfiguration as one ceremony of two sub-sessions: a refresh of the parent's shares,
 * then a preparation of the child that starts from the refreshed share. phase_ holds the
 * sub-session at work, or the finished artifacts while a signature is awaited, and state_ tells
 * the caller which call may come next. The caller alternates generate_messages and
 * process_messages; the former also finalizes a completed sub-session and moves on to the next
 * phase. An error from a sub-session empties phase_ and ends in Failed, while a call made in the
 * wrong state is refused and changes nothing.
 */
#include "pelu_sessions/sessions/reconfigure_group/ceremony.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "reconfigure_group/errors.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using refresh::RefreshSession;
using refresh::RefreshState;
using State = ReconfigureGroupCeremonyState;
using internal::reconfigure_error;

namespace {

// Only builds the error. Callers that refuse a call made in the wrong state use it without fail(),
// so the ceremony can go on afterwards.
CryptoError invalid_ceremony_state(std::string_view expected, std::string_view got) {
    return CryptoError::InvalidState{std::string(expected), std::string(got),
                                     Operation::ReconfigureGroup};
}

// The outward state after a sub-session took a batch: a completed
// sub-session reads Ready, so that the next generate_messages finalizes it.
template <class SubState>
State after_processing(SubState sub) {
    // One template serves both sub-session enums, so each of them must have these four
    // enumerators.
    switch (sub) {
        case SubState::Ready:
        case SubState::Complete:
            return State::Ready;
        case SubState::WaitingForMessages:
            return State::WaitingForMessages;
        case SubState::Failed:
            break;
    }
    // Reached for Failed and for a value outside the enum, so an unknown state never lets the
    // ceremony continue.
    return State::Failed;
}

}  // namespace

std::string_view debug_string(ReconfigureGroupCeremonyState state) noexcept {
    switch (state) {
        case State::Ready:
            return "Ready";
        case State::WaitingForMessages:
            return "WaitingForMessages";
        case State::AwaitingAttestationSignature:
            return "AwaitingAttestationSignature";
        case State::Failed:
            return "Failed";
    }
    return "Unknown";
}

ReconfigureGroupCeremonySession::~ReconfigureGroupCeremonySession() {
    // The sub-sessions wipe their secrets as they go.
    phase_ = std::monostate{};
}

// Checks the parent and the wallet input before a session exists, then starts the refresh. The
// preparation is built much later, inside generate_messages, where key_share and public_parent are
// no longer at hand; what it needs from them is therefore stored in the session now.
Result<ReconfigureGroupCeremonySession>
ReconfigureGroupCeremonySession::new_with_public_parent_and_contributors(
    const KeyShare& key_share, const ChildPublicState& public_parent,
    std::optional<WalletSeedList> wallet_seed_list, std::vector<AuthKey> contributor_auth_keys,
    std::vector<ChildParticipant> child_participants,
    std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
    const crypto::ByteArray<32>& ceremony_value, crypto::RandomSource& rng) {
    // The seed list wipes itself when it goes, on the paths that return
    // before the wallet check takes it over.
    auto parent =
        validate_complete_reconfiguration_parent(key_share, public_parent, child_participants);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto wallet = validate_reconfiguration_wallet_input(key_share, public_parent,
                                                        std::move(wallet_seed_list));
    if (!wallet) return std::unexpected(std::move(wallet.error()));

    ReconfigureGroupCeremonySession session;
    session.parent_tombstones_ = public_parent.tombstoned_logical_ids();
    for (const auto& entry : key_share.ranked_roster())
        session.ranked_roster_.emplace_back(entry.auth_key, entry.rank.value);
    // Sorting makes the roster passed to the preparation independent of the order in the key
    // share.
    std::sort(session.ranked_roster_.begin(), session.ranked_roster_.end());

    auto refresh =
        RefreshSession::new_inner(key_share, std::move(contributor_auth_keys), std::move(host_key),
                                  ceremony_value, true, std::nullopt, rng);
    if (!refresh) return std::unexpected(std::move(refresh.error()));

    session.recovery_key_fingerprints_ = std::move(parent->recovery_key_fingerprints);
    // Moved only now, because the parent check above still reads the participants.
    session.child_participants_ = std::move(child_participants);
    session.wallet_input_ = std::move(*wallet);
    session.phase_ = std::move(*refresh);
    session.parent_state_id_ = parent->parent_state_id;
    session.ceremony_value_ = ceremony_value;
    session.state_ = State::Ready;
    session.own_auth_key_ = key_share.own_auth_key;
    return session;
}

// Ends the ceremony: dropping the phase destroys what it holds, and with state_ at Failed both
// generate_messages and process_messages refuse further calls. It returns the error it was given,
// so a caller can record the failure and return in one expression.
CryptoError ReconfigureGroupCeremonySession::fail(CryptoError error) {
    phase_ = std::monostate{};
    state_ = State::Failed;
    return error;
}

// The byte follows the phase, so one ceremony uses two message types in turn: kRefresh first, then
// kReconfigure. While a signature is awaited, or once the phase is empty, there is no type to give
// and the result is an error.
Result<std::uint8_t> ReconfigureGroupCeremonySession::protocol_type() const {
    if (std::holds_alternative<RefreshSession>(phase_)) return protocol_byte::kRefresh;
    if (std::holds_alternative<ReconfigureGroupPreparationSession>(phase_))
        return protocol_byte::kReconfigure;
    return std::unexpected(invalid_ceremony_state(
        "message-producing phase",
        std::holds_alternative<Awaiting>(phase_) ? "AwaitingAttestationSignature" : "Failed"));
}

Result<crypto::ByteArray<32>> ReconfigureGroupCeremonySession::current_nonce() const {
    if (const auto* refresh = std::get_if<RefreshSession>(&phase_)) return refresh->current_nonce();
    if (const auto* preparation = std::get_if<ReconfigureGroupPreparationSession>(&phase_))
        return preparation->current_nonce();
    // Reading error() is valid here because protocol_type() tests the same two sub-sessions and
    // must have failed if neither is active.
    return std::unexpected(protocol_type().error());
}

// Advances the active sub-session by one step. An empty list can mean that a phase has just ended,
// so the caller goes by the state and not by the list: Ready calls for another generate_messages,
// AwaitingAttestationSignature for the signature.
Result<std::vector<ProtocolMessage>> ReconfigureGroupCeremonySession::generate_messages(
    crypto::RandomSource& rng) {
    if (state_ != State::Ready)
        return std::unexpected(invalid_ceremony_state("Ready", debug_string(state_)));
    // The phase is out of its slot while it runs; every exit puts the right
    // one back.
    Phase phase = std::exchange(phase_, std::monostate{});
    if (auto* refresh = std::get_if<RefreshSession>(&phase))
        return generate_in_refresh(std::move(*refresh), rng);
    if (auto* preparation = std::get_if<ReconfigureGroupPreparationSession>(&phase))
        return generate_in_preparation(std::move(*preparation));
    if (std::holds_alternative<Awaiting>(phase)) {
        // The artifacts go back into their slot, so this refusal does not lose them.
        phase_ = std::move(phase);
        state_ = State::AwaitingAttestationSignature;
        return std::unexpected(invalid_ceremony_state(
            "Ready with an active message-producing phase", "AwaitingAttestationSignature"));
    }
    // The slot was empty, so there is nothing to put back and nothing left to run.
    state_ = State::Failed;
    return std::unexpected(invalid_ceremony_state("active reconfiguration phase", "Failed"));
}

// Passes on the refresh's messages while it waits for peers. Once it is Complete, the refreshed
// share is taken out and the preparation is built from it, with the parent data the constructor
// set aside.
Result<std::vector<ProtocolMessage>> ReconfigureGroupCeremonySession::generate_in_refresh(
    RefreshSession refresh, crypto::RandomSource& rng) {
    auto messages = refresh.generate_messages();
    if (!messages) return std::unexpected(fail(std::move(messages.error())));
    if (refresh.state() == RefreshState::WaitingForMessages) {
        phase_ = std::move(refresh);
        state_ = State::WaitingForMessages;
        return messages;
    }
    // Ready or Failed at this point offers no next step, so the ceremony ends and does not loop on
    // generate_messages.
    if (refresh.state() != RefreshState::Complete) {
        return std::unexpected(
            fail(reconfigure_error("unexpected refresh state after message generation: " +
                                   std::string(refresh::debug_string(refresh.state())))));
    }

    auto pending = std::move(refresh).finalize();
    if (!pending) return std::unexpected(fail(std::move(pending.error())));
    // The refreshed share wipes itself when it goes, here or below.
    auto refreshed = std::move(*pending).into_storage_payload().load_key_share();
    if (!refreshed) return std::unexpected(fail(std::move(refreshed.error())));
    auto preparation =
        ReconfigureGroupPreparationSession::new_with_parent_recovery_key_fingerprints(
            parent_state_id_, *refreshed, ranked_roster_, recovery_key_fingerprints_,
            parent_tombstones_, std::move(wallet_input_), child_participants_, ceremony_value_,
            std::nullopt, rng);
    if (!preparation) return std::unexpected(fail(std::move(preparation.error())));
    phase_ = std::move(*preparation);
    // The next phase is in place but has sent nothing yet. Ready tells the caller to call
    // generate_messages again, which then runs the preparation.
    state_ = State::Ready;
    return std::vector<ProtocolMessage>{};
}

// Follows the same path as generate_in_refresh, except that completion leads to Awaiting and not
// to a further sub-session.
Result<std::vector<ProtocolMessage>> ReconfigureGroupCeremonySession::generate_in_preparation(
    ReconfigureGroupPreparationSession preparation) {
    auto messages = preparation.generate_messages();
    if (!messages) return std::unexpected(fail(std::move(messages.error())));
    if (preparation.state() == ReconfigureGroupState::WaitingForMessages) {
        phase_ = std::move(preparation);
        state_ = State::WaitingForMessages;
        return messages;
    }
    if (preparation.state() != ReconfigureGroupState::Complete) {
        return std::unexpected(
            fail(reconfigure_error("unexpected preparation state after message generation: " +
                                   std::string(debug_string(preparation.state())))));
    }

    auto artifacts = std::move(preparation).finalize();
    if (!artifacts) return std::unexpected(fail(std::move(artifacts.error())));
    // Taken out before the artifacts move into the phase, so these are held by the session itself.
    split_partial_recovery_artifacts_ = artifacts->take_split_partial_recovery_artifacts();
    auto statement_hash = artifacts->statement_hash();
    if (!statement_hash) return std::unexpected(fail(std::move(statement_hash.error())));
    auto message = artifacts->attestation_signing_message();
    if (!message) return std::unexpected(fail(std::move(message.error())));
    // The hash and the message are derived first because this line moves the artifacts away. A
    // failure in either ends the ceremony, so Awaiting is never entered without both.
    phase_ = Awaiting{std::move(*artifacts), *statement_hash, std::move(*message)};
    state_ = State::AwaitingAttestationSignature;
    return std::vector<ProtocolMessage>{};
}

// Hands a batch to the active sub-session, which works inside the local `phase`. It returns to its
// slot only on success; after an error the local is destroyed on return and fail() has left the
// slot empty.
Result<void> ReconfigureGroupCeremonySession::process_messages(
    std::span<const ProtocolMessage> messages, crypto::RandomSource& rng) {
    if (state_ != State::WaitingForMessages)
        return std::unexpected(invalid_ceremony_state("WaitingForMessages", debug_string(state_)));
    Phase phase = std::exchange(phase_, std::monostate{});
    if (auto* refresh = std::get_if<RefreshSession>(&phase)) {
        if (auto ok = refresh->process_messages(messages); !ok)
            return std::unexpected(fail(std::move(ok.error())));
        // `refresh` points into `phase`, so its state has to be read before the next line moves
        // `phase` away.
        state_ = after_processing(refresh->state());
        phase_ = std::move(phase);
        return {};
    }
    if (auto* preparation = std::get_if<ReconfigureGroupPreparationSession>(&phase)) {
        if (auto ok = preparation->process_messages(messages, rng); !ok)
            return std::unexpected(fail(std::move(ok.error())));
        // The same order as for the refresh: read the state first, then move the phase back.
        state_ = after_processing(preparation->state());
        phase_ = std::move(phase);
        return {};
    }
    if (std::holds_alternative<Awaiting>(phase)) {
        phase_ = std::move(phase);
        state_ = State::AwaitingAttestationSignature;
        return std::unexpected(
            invalid_ceremony_state("WaitingForMessages with an active message-producing phase",
                                   "AwaitingAttestationSignature"));
    }
    state_ = State::Failed;
    return std::unexpected(invalid_ceremony_state("active reconfiguration phase", "Failed"));
}

// Gives the replacement share together with the public artifacts while the signature is awaited.
// It changes neither phase nor state, so it can be called again.
Result<ReconfigureGroupDurabilityCheckpoint>
ReconfigureGroupCeremonySession::durability_checkpoint() const {
    const auto* awaiting = std::get_if<Awaiting>(&phase_);
    if (awaiting == nullptr)
        return std::unexpected(
            invalid_ceremony_state("AwaitingAttestationSignature", debug_string(state_)));
    const auto& artifacts = awaiting->artifacts;
    // from_verified_parts accepts artifacts without a local share. Such a device has no share to
    // put into a checkpoint, so it gets an error.
    if (!artifacts.local_pending_share()) {
        return std::unexpected(
            invalid_ceremony_state("live child attester with a pending replacement share",
                                   "substituted seat without child custody"));
    }
    return ReconfigureGroupDurabilityCheckpoint{
        pelu_types::types::stored_keyshare::StoredKeySharePayload(
            crypto::SecretBytes(artifacts.local_pending_share()->bytes())),
        artifacts.child_public_state(), artifacts.forward_share_packages(),
        artifacts.attester_auth_keys()};
}

}  // namespace pelu_sessions::sessions::reconfigure_group
