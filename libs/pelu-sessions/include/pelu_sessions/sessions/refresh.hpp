// The share refresh that opens every reconfiguration: exactly threshold-many
// members of the parent group (the contributors) run the refresh form of the
// three-round key generation and each comes out with a new share of the same
// group key, one epoch later. A RefreshSession is one contributor's side.
//
// The session follows the founding's message discipline: generate_messages
// hands out what is queued, process_messages takes one round's complete batch
// and checks every message (round, tag, one per sender and recipient,
// broadcast or directed) and the sender set before any round work, and a
// failure leaves the session Failed for good with its round secrets dropped.
// Messages are tagged under protocol type 4 and the id current_nonce() gives:
// the partial nonce of the ceremony in round 1, then the full nonce that every
// contributor's round-1 contribution shapes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_dkg/chilldkg.hpp"
#include "pelu_dkg/host_key.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/toolkit/dedup.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/stored_keyshare.hpp"

namespace pelu_sessions::sessions::refresh {

using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::types::keyshare::PartyRank;
using pelu_types::types::stored_keyshare::PendingKeyShare;

enum class RefreshState : std::uint8_t { Ready, WaitingForMessages, Complete, Failed };
// "Ready", "WaitingForMessages", "Complete", "Failed": the names errors use.
std::string_view debug_string(RefreshState state) noexcept;

// A substitution ceremony: a fresh device key speaks for one roster slot.
struct RefreshSubstitution {
    AuthKey successor_key{};     // must differ from every contributor's key
    AuthKey substituted_slot{};  // must be a contributor
};

class RefreshSession {
public:
    // Starts one contributor's refresh with the round-1 broadcast queued
    // (state Ready). Checks, in this order: the parent share's FROST data,
    // unique contributors, exactly threshold-many of them, each in the parent
    // roster, this member among them. The host key moves into the key
    // generation's round state. Only the refresh of a reconfiguration is
    // supported: `reconfiguration` false is refused.
    static Result<RefreshSession> new_inner(
        const KeyShare& parent, std::vector<AuthKey> contributors,
        std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
        const crypto::ByteArray<32>& ceremony_value, bool reconfiguration,
        std::optional<RefreshSubstitution> substitution,
        crypto::RandomSource& rng = crypto::os_random());

    RefreshSession(RefreshSession&&) noexcept = default;
    RefreshSession& operator=(RefreshSession&&) noexcept = default;
    RefreshSession(const RefreshSession&) = delete;
    RefreshSession& operator=(const RefreshSession&) = delete;
    ~RefreshSession();

    // Only in state Ready: the queued messages (then WaitingForMessages), or,
    // with nothing queued once the refreshed share is held, an empty list
    // (then Complete).
    Result<std::vector<ProtocolMessage>> generate_messages();
    // Only in state WaitingForMessages: this round's messages of every other
    // contributor, in one batch.
    Result<void> process_messages(std::span<const ProtocolMessage> messages);
    // Only in state Complete: the refreshed share in its stored form, at the
    // parent's epoch plus one. Ends the session whatever the outcome.
    Result<PendingKeyShare> finalize() &&;

    // The 32-byte id this round's messages are tagged and checked under.
    const crypto::ByteArray<32>& current_nonce() const noexcept {
        return authenticator_.session_id();
    }
    RefreshState state() const noexcept { return state_; }
    std::uint8_t round() const noexcept { return round_; }
    // Sorted bytewise.
    const std::vector<AuthKey>& contributors() const noexcept { return contributors_; }

private:
    struct Round1 {
        pelu_dkg::chilldkg::ChillDkgRound1State state;
    };
    struct Round2 {
        pelu_dkg::chilldkg::ChillDkgRound2State state;
    };
    struct Round3 {
        std::unique_ptr<pelu_dkg::chilldkg::ChillDkgRound3State> state;
    };
    struct Done {};
    // Empty (monostate) once dropped.
    using Phase = std::variant<std::monostate, Round1, Round2, Round3, Done>;

    explicit RefreshSession(sessions::auth::MessageAuthenticator authenticator)
        : authenticator_(std::move(authenticator)) {}

    Result<void> check_message(const ProtocolMessage& message);
    Result<void> process_inner(std::span<const ProtocolMessage> messages);
    Result<void> finish(pelu_dkg::chilldkg::ChillDkgOutput output);

    RefreshState state_ = RefreshState::Ready;
    std::uint8_t round_ = 1;
    Phase phase_;
    std::vector<ProtocolMessage> outgoing_;
    std::vector<AuthKey> contributors_;
    std::optional<PendingKeyShare> result_;
    // The contributors with their parent ranks; none for a parent without ranks.
    std::optional<std::vector<PartyRank>> party_ranks_;
    // The parent's FROST packages, consumed by the last step.
    std::optional<protocol::frost::FrostPayload> parent_payload_;
    crypto::ByteArray<32> parent_group_key_{};
    std::uint32_t group_epoch_ = 0;
    std::uint16_t threshold_ = 0;
    std::uint8_t own_rank_ = 0;
    AuthKey own_auth_key_{};
    dedup::DedupTracker dedup_{1};
    sessions::auth::MessageAuthenticator authenticator_;
};

}  // namespace pelu_sessions::sessions::refresh
