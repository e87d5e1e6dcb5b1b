// Founding a group: the live founders run one FoundingSession each and pass
// ProtocolMessages between them until every one holds the same certified
// genesis state, its own key share and a sealed recovery payload.
//
// The ceremony has three phases, each authenticated under its own session id:
// "founding/dkg" (rounds 1 to 3, a distributed key generation among the live
// founders), "founding/construction" (rounds 4 and 5, the share packages of
// the members outside the live set, ending with the PREPARED journal record)
// and "founding/attest" (round 6, every live founder signs the founding
// certificate). Every message is tagged under protocol type 7.
//
// A session is a plain value with one owner. It reads no clock and starts no
// thread; the caller carries its messages to the other founders, adds each
// outgoing message's tag under current_session_id(), and hands in each
// round's complete batch of received messages at once.
#pragma once

#include <cstdint>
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
#include "pelu_sessions/sessions.hpp"
#include "pelu_sessions/sessions/auth.hpp"
#include "pelu_sessions/sessions/dedup.hpp"
#include "pelu_sessions/sessions/founding/journal.hpp"
#include "pelu_sessions/sessions/founding/records.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_sessions::sessions::founding {

using pelu_types::error::CryptoError;
using pelu_types::message::ProtocolMessage;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::FoundingCerteqCertificateV1;
using pelu_types::types::certified_state::FoundingDkgProofV1;
using pelu_types::types::certified_state::FoundingDkgTranscriptV1;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::SuccessorCertificate;
using pelu_types::types::certified_state::ThresholdAttestation;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::wallet_chain_code::WalletCommitments;
using wallet_seed_payload::WalletEpochMaterial;

// ---- phases and their session ids ----------------------------------------------------

inline constexpr std::string_view kPhaseNonceLabel = "pelu/founding-phase-nonce/v1";
inline constexpr std::string_view kDkgFullNonceLabel = "pelu/founding-dkg-full-nonce/v1";

enum class FoundingPhase : std::uint8_t { Dkg = 0, Construction = 1, Attest = 2 };
// "founding/dkg", "founding/construction", "founding/attest".
std::string_view phase_name(FoundingPhase phase) noexcept;

// SHA-256 of "pelu/founding-phase-nonce/v1" ‖ ceremony id ‖ u16 BE length of
// the phase name ‖ the phase name.
crypto::ByteArray<32> founding_phase_nonce(const crypto::ByteArray<32>& ceremony_id,
                                           FoundingPhase phase);
// The session id of key-generation rounds 2 and 3, once every founder's
// nonce contribution is known: SHA-256 of "pelu/founding-dkg-full-nonce/v1" ‖
// ceremony id ‖ "founding/dkg" (no length) ‖ the session nonce of protocol
// type 7, without base value, over the contributions.
crypto::ByteArray<32> founding_dkg_full_nonce(const crypto::ByteArray<32>& ceremony_id,
                                              const NonceContributions& contributions);

// ---- configuration ---------------------------------------------------------------------

// One member of the new group.
struct FoundingRosterMember {
    AuthKey auth_key{};
    std::uint8_t rank = 0;  // 0 signs; higher ranks hold derivative shares
    // The member's recovery capability bundle: required by the ve-capsule
    // construction, refused by the all-live one.
    std::optional<crypto::Bytes> recovery_public_data;
};

// The founding inputs every live founder agrees on, checked as a whole.
class FoundingConfig {
public:
    // Sorts the roster by auth key and the live set bytewise, then checks, in
    // this order (the first failure is returned): unique roster keys, unique
    // live keys, the roster as a party set for the threshold, the live set a
    // subset of the roster and a party set of its own, neither admitting
    // stale-share composition, the package construction's rules, every
    // member acceptable as a new child participant, and the wallet profile.
    static Result<FoundingConfig> create(std::vector<FoundingRosterMember> full_roster,
                                         std::vector<AuthKey> founding_live_set,
                                         std::uint16_t threshold,
                                         PackageConstructionId package_construction_id,
                                         std::optional<WalletCommitments> wallet_commitments,
                                         bool wallet_enabled);

    // Sorted by auth key.
    const std::vector<FoundingRosterMember>& full_roster() const noexcept { return full_roster_; }
    // Sorted bytewise; a subset of the roster's keys.
    const std::vector<AuthKey>& founding_live_set() const noexcept { return founding_live_set_; }
    const std::optional<WalletCommitments>& wallet_commitments() const noexcept {
        return wallet_commitments_;
    }
    std::uint16_t threshold() const noexcept { return threshold_; }
    bool wallet_enabled() const noexcept { return wallet_enabled_; }
    PackageConstructionId package_construction_id() const noexcept {
        return package_construction_id_;
    }

private:
    FoundingConfig() = default;
    std::vector<FoundingRosterMember> full_roster_;
    std::vector<AuthKey> founding_live_set_;
    std::optional<WalletCommitments> wallet_commitments_;
    std::uint16_t threshold_ = 0;
    bool wallet_enabled_ = false;
    PackageConstructionId package_construction_id_ = PackageConstructionId::NoneAllLiveV1;
};

// Each live key with its roster rank, in live-set order, by binary search of
// the roster (sorted by auth key). The first key the roster lacks ends the
// lookup: validation ("founding_live_set", missing_message).
Result<std::vector<RankedKey>> lookup_live_members(std::span<const FoundingRosterMember> roster,
                                                   std::span<const AuthKey> live_set,
                                                   std::string_view missing_message);

// Refuses a ranked set in which some accepted signer set has a part that could
// be put together from stale shares: a malicious_party violation whose message
// is `context` followed by " admits stale-share composition".
Result<void> validate_non_composable_topology(std::string_view context,
                                              std::span<const RankedKey> entries,
                                              std::uint16_t threshold);

// ---- the session ---------------------------------------------------------------------

enum class FoundingState : std::uint8_t {
    Ready,
    WaitingForMessages,
    AwaitingConstruction,
    AwaitingAttestationSignature,
    Complete,
    Failed
};
// The state's name, as invalid-state errors show it.
std::string_view debug_string(FoundingState state) noexcept;

// The key generation's round state: the secrets of the round whose messages
// the session waits for. Empty (monostate) once dropped after a failure.
struct DkgRound1 {
    pelu_dkg::chilldkg::ChillDkgRound1State state;
};
struct DkgRound2 {
    pelu_dkg::chilldkg::ChillDkgRound2State state;
};
struct DkgRound3 {
    std::unique_ptr<pelu_dkg::chilldkg::ChillDkgRound3State> state;
};
struct DkgComplete {};
using FoundingDkgPhaseState =
    std::variant<std::monostate, DkgRound1, DkgRound2, DkgRound3, DkgComplete>;

// Where the share construction stands. The steps that hold the construction
// context between rounds 4 and 5 (awaiting deltas, awaiting fragments) join
// this variant together with the construction itself.
struct ConstructionNotStarted {};
struct ConstructionDone {};
using ConstructionState = std::variant<ConstructionNotStarted, ConstructionDone>;

// The completed key generation.
struct InternalDkgResult {
    KeyShare key_share;  // this founder's share over the live founders
    FoundingDkgTranscriptV1 transcript;
    std::vector<FoundingCerteqCertificateV1> certeq_certificates;
    crypto::ByteArray<32> chain_code{};
    crypto::SecretBytes recovery_data;  // the key generation's recovery record
};

// The founding as prepared for attestation, filed in the journal as PREPARED.
struct PreparedFounding {
    KeyShare key_share;  // this founder's share of the new group
    ChildPublicState child_public_state;
    FoundingDkgProofV1 founding_dkg_proof;
    std::vector<ForwardSharePackage> forward_share_packages;
    FoundingRecoveryPayload recovery_payload;
    SuccessorCertificate certificate;  // without attestations
};

// One live founder's side of the founding.
//
// Calling order for the key generation: create; then, three times,
// generate_messages, tag each message under current_session_id() and send
// it, and pass the other founders' messages of that round in one call to
// process_messages. After round 3 the session is AwaitingConstruction with
// the key generation's result.
//
// A batch is checked message by message (round, tag, one message per sender
// and recipient, broadcast or directed as the round requires) and then as a
// whole (exactly the expected senders) before any round work; any failure
// leaves the session Failed for good, with its round secrets dropped.
class FoundingSession {
public:
    // Starts the ceremony with the round-1 broadcast queued (state Ready).
    // Consumes every argument: on failure the recovery key is wiped and the
    // host key and journal are dropped. A ceremony id the journal already
    // holds a record of for this founder, in any state, is refused.
    static Result<FoundingSession> create(const AuthKey& own_auth_key, FoundingConfig config,
                                          std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
                                          const crypto::ByteArray<32>& ceremony_id,
                                          FoundingRecoveryEncryptionKey recovery_key,
                                          std::unique_ptr<FoundingJournalStore> journal,
                                          crypto::RandomSource& rng = crypto::os_random());

    FoundingSession(FoundingSession&&) noexcept = default;
    FoundingSession& operator=(FoundingSession&&) noexcept = default;
    FoundingSession(const FoundingSession&) = delete;
    FoundingSession& operator=(const FoundingSession&) = delete;
    ~FoundingSession();

    // Only in state Ready: the queued messages (possibly none), untagged;
    // the state becomes WaitingForMessages. In the attestation phase the
    // attestation leaves only behind a PREPARED journal record, which it
    // moves to attested first; a refusal there changes nothing.
    Result<std::vector<ProtocolMessage>> generate_messages();
    // Only in state WaitingForMessages: one round's messages of every other
    // expected sender, in one batch.
    Result<void> process_messages(std::span<const ProtocolMessage> messages);

    // The id this round's messages are tagged and checked under: the phase-0
    // nonce for round 1, the full key-generation nonce for rounds 2 and 3,
    // then the nonces of the construction and attestation phases.
    const crypto::ByteArray<32>& current_session_id() const noexcept {
        return authenticator_.session_id();
    }

    FoundingState state() const noexcept { return state_; }
    FoundingPhase phase() const noexcept { return phase_; }
    std::uint8_t round() const noexcept { return round_; }
    const FoundingConfig& config() const noexcept { return config_; }
    // The live founders whose shares define the group: the first admissible
    // threshold-sized subset of the live set, in live-set order.
    const std::vector<AuthKey>& contributor_set() const noexcept { return contributor_set_; }
    const AuthKey& own_auth_key() const noexcept { return own_auth_key_; }
    const crypto::ByteArray<32>& ceremony_id() const noexcept { return ceremony_id_; }
    const FoundingJournalKey& journal_key() const noexcept { return journal_key_; }
    // The key generation's result once round 3 is processed, else null.
    const InternalDkgResult* dkg_result() const noexcept {
        return dkg_result_ ? &*dkg_result_ : nullptr;
    }

private:
    friend struct FoundingSessionTestAccess;  // tests place a session in a later phase

    FoundingSession(FoundingConfig config, sessions::auth::MessageAuthenticator authenticator,
                    const crypto::ByteArray<32>& ceremony_id, const AuthKey& own_auth_key,
                    FoundingRecoveryEncryptionKey recovery_key,
                    std::unique_ptr<FoundingJournalStore> journal);

    // Queues `messages` as the round-4 construction deltas and returns the
    // session to Ready with a fresh duplicate guard; run by the start of the
    // construction.
    void advance_ready(std::vector<ProtocolMessage> messages);

    Result<void> process_messages_inner(std::span<const ProtocolMessage> messages);
    Result<void> check_message(const ProtocolMessage& message);
    Result<void> process_dkg_round1(std::span<const ProtocolMessage> messages);
    Result<void> process_dkg_round2(std::span<const ProtocolMessage> messages);
    Result<void> process_dkg_round3(std::span<const ProtocolMessage> messages);
    Result<void> release_attestation();
    // Every live founder except this one.
    std::set<AuthKey> other_live_founders() const;

    FoundingState state_ = FoundingState::Ready;
    FoundingPhase phase_ = FoundingPhase::Dkg;
    std::uint8_t round_ = 1;
    FoundingDkgPhaseState dkg_state_;
    ConstructionState construction_state_;
    FoundingConfig config_;
    std::vector<AuthKey> contributor_set_;
    std::vector<ProtocolMessage> outgoing_;
    std::vector<ThresholdAttestation> attestations_;
    std::optional<InternalDkgResult> dkg_result_;
    std::optional<WalletEpochMaterial> wallet_material_;
    std::optional<PreparedFounding> prepared_;
    dedup::DedupTracker dedup_{1};
    crypto::ByteArray<32> ceremony_id_{};
    sessions::auth::MessageAuthenticator authenticator_;
    FoundingRecoveryEncryptionKey recovery_key_;
    std::unique_ptr<FoundingJournalStore> founding_journal_;
    // The wallet founder's wallet chain code, until the preparation takes it.
    std::optional<crypto::SecretArray<32>> wallet_seed_;
    bool journal_attested_ = false;
    AuthKey own_auth_key_{};
    FoundingJournalKey journal_key_;
};

}  // namespace pelu_sessions::sessions::founding
