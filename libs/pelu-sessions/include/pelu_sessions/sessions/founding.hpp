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
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_sessions/sessions/toolkit/dedup.hpp"
#include "pelu_sessions/sessions/founding/journal.hpp"
#include "pelu_sessions/sessions/founding/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/context.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/types/active_certified_state.hpp"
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
using pelu_types::types::stored_certified_state::PendingCertifiedState;
using pelu_types::wallet_chain_code::WalletCommitments;
using pelu_types::wallet_chain_code::WalletSeed;
using reconfigure_group::AssembledFragments;
using reconfigure_group::ReconfigureGroupPreparationContext;
using reconfigure_group::ReconfigurePreparationFragmentEntry;
using reconfigure_group::SelfDeltaMap;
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

// Where the share construction stands. The two middle steps hold the
// share-construction context, and with it a copy of this founder's key share:
// dropping the state wipes them.
struct ConstructionNotStarted {};
// After begin_construction ("ve-capsule-secp256k1-v1"): the context, and the
// round-4 deltas this founder dealt to itself when it is a contributor
// (none otherwise: a founder outside the contributor set deals nothing).
struct ConstructionAwaitingDeltas {
    ReconfigureGroupPreparationContext context;
    std::optional<SelfDeltaMap> kept_deltas;
};
// After round 4: the context and this founder's own fragment entries (none
// outside the contributor set).
struct ConstructionAwaitingFragments {
    ReconfigureGroupPreparationContext context;
    std::vector<ReconfigurePreparationFragmentEntry> own_entries;
};
struct ConstructionDone {};
using ConstructionState = std::variant<ConstructionNotStarted, ConstructionAwaitingDeltas,
                                       ConstructionAwaitingFragments, ConstructionDone>;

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
    // This founder's share of the new group: the child roster's topology and
    // chain code, group epoch 1, and for the wallet founder the wallet chain
    // code.
    KeyShare key_share;
    ChildPublicState child_public_state;  // the genesis head, with its founding context
    FoundingDkgProofV1 founding_dkg_proof;
    // One per child participant in roster order (ve-capsule), else none.
    std::vector<ForwardSharePackage> forward_share_packages;
    FoundingRecoveryPayload recovery_payload;
    SuccessorCertificate certificate;  // without attestations
};

// ---- wallet seed and checks of the construction ------------------------------------

// A fresh wallet seed: 32 bytes from `rng` that form a canonical non-zero
// secp256k1 scalar, drawn again on refusal, at most 8 draws in all; then the
// primitive error ("secp256k1 scalar generation", "failed to sample a
// canonical nonzero wallet seed"). Refused draws are wiped.
Result<WalletSeed> random_wallet_seed(crypto::RandomSource& rng = crypto::os_random());

// What the wallet founder announces and keeps.
struct SealedFoundingWalletSeed {
    WalletEpochMaterial material;               // C_w(1), C_s and the sealed one-seed list
    crypto::SecretArray<32> wallet_chain_code;  // cc_w, for the founder's own share
};

// Seals the one-seed list of a new wallet to the rank-zero founder's recovery
// key, bound to the genesis binding hash (the context's parent state id) and
// the founder's identity, with the commitments of epoch 1. The founder must be
// a child participant of rank 0 whose recovery key is a 33-byte capsule key.
// The seed is consumed and wiped on every path; the payload's ephemeral key
// and nonce are drawn from `rng`.
Result<SealedFoundingWalletSeed> seal_founding_wallet_seed(
    WalletSeed seed, const ReconfigureGroupPreparationContext& context, const AuthKey& own_auth_key,
    crypto::RandomSource& rng = crypto::os_random());

// The prepared child state still says what the key generation did: its
// founding context names the live set and the transcript's CertEq hash, and
// its chain code is the one the transcript derives.
Result<void> validate_founding_dkg_binding(const ChildPublicState& child,
                                           std::span<const AuthKey> founding_live_set,
                                           const InternalDkgResult& dkg_result);

// ---- the result -------------------------------------------------------------------

// A finished founding on this founder's side: the certified genesis with its
// key share, ready to be committed, and the sealed recovery payload. The
// pending state and the payload can each be taken once; installation is
// confirmed through the journal only after the pending state was taken.
class FoundingOutput {
public:
    FoundingOutput(FoundingOutput&&) noexcept = default;
    FoundingOutput& operator=(FoundingOutput&&) noexcept = default;
    FoundingOutput(const FoundingOutput&) = delete;
    FoundingOutput& operator=(const FoundingOutput&) = delete;
    ~FoundingOutput() = default;

    // The new group's active state for this founder, to be committed
    // atomically by the caller. Once only.
    Result<PendingCertifiedState> take_pending_certified_state();
    // The sealed key-generation recovery data. Once only.
    Result<FoundingRecoveryPayload> take_recovery_payload();
    // Moves the journal record to installed, once the pending state was
    // taken (taking it is the signal that the caller commits it); the
    // journal answers a repeat.
    Result<void> confirm_installed();

    // The verified founding certificate; its child state id names the state.
    const SuccessorCertificate& certificate() const noexcept { return certificate_; }
    // The forward-share packages of the genesis (ve-capsule), else none.
    const std::vector<ForwardSharePackage>& packages() const noexcept { return packages_; }
    const FoundingJournalKey& journal_key() const noexcept { return journal_key_; }

private:
    friend class FoundingSession;
    FoundingOutput(PendingCertifiedState pending, FoundingRecoveryPayload recovery_payload,
                   SuccessorCertificate certificate, std::vector<ForwardSharePackage> packages,
                   std::unique_ptr<FoundingJournalStore> journal, FoundingJournalKey journal_key)
        : pending_certified_state_(std::move(pending)),
          recovery_payload_(std::move(recovery_payload)),
          certificate_(std::move(certificate)),
          packages_(std::move(packages)),
          journal_(std::move(journal)),
          journal_key_(journal_key) {}

    std::optional<PendingCertifiedState> pending_certified_state_;
    std::optional<FoundingRecoveryPayload> recovery_payload_;
    SuccessorCertificate certificate_;
    std::vector<ForwardSharePackage> packages_;
    std::unique_ptr<FoundingJournalStore> journal_;
    FoundingJournalKey journal_key_;
};

// One live founder's side of the founding.
//
// Calling order: create; then, three times, generate_messages, tag each
// message under current_session_id() and send it, and pass the other
// founders' messages of that round in one call to process_messages. After
// round 3 the session is AwaitingConstruction: begin_construction. For
// "ve-capsule-secp256k1-v1" two more rounds follow the same way (4: the
// contributors' deltas, directed; 5: their fragment batches, broadcast), and
// round 5 files the PREPARED journal record; "none-all-live-v1" prepares at
// once. Either way the session ends AwaitingAttestationSignature: sign
// attestation_signing_message() with the founder's auth key outside the
// session, provide_attestation_signature, and run round 6 (generate_messages
// moves the journal record to attested as the attestation leaves). A
// Complete session is finalized into a FoundingOutput.
//
// Only contributors send in rounds 4 and 5; a round with nothing to send
// still hands out an empty list and takes the batch (possibly empty) of the
// expected senders.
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
    // expected sender, in one batch. Rounds 4 and 5 draw from `rng` (the
    // capsules of the fragments, the recovery payload's nonce).
    Result<void> process_messages(std::span<const ProtocolMessage> messages,
                                  crypto::RandomSource& rng = crypto::os_random());

    // Only in state AwaitingConstruction: turns the key generation into the
    // genesis roster, its verifying shares and the share-construction
    // context; the rank-zero founder of a wallet-enabled founding without
    // fixed commitments draws and seals the wallet seed here. Then, for
    // "ve-capsule-secp256k1-v1", queues this founder's round-4 deltas (none
    // outside the contributor set) and returns to Ready; for
    // "none-all-live-v1", prepares the founding and goes straight to
    // AwaitingAttestationSignature. Draws from `rng`.
    Result<void> begin_construction(crypto::RandomSource& rng = crypto::os_random());

    // Only in state AwaitingAttestationSignature: the bytes this founder signs
    // with its auth key (low-S DER P-256 over SHA-256), the same on every call.
    Result<crypto::Bytes> attestation_signing_message() const;
    // Only in state AwaitingAttestationSignature and while the journal record
    // is PREPARED: takes this founder's signature, which must be canonical
    // low-S DER and verify under its own auth key, and queues the round-6
    // attestation (state Ready). A refusal changes nothing, so a corrected
    // signature can be given again.
    Result<void> provide_attestation_signature(crypto::Bytes signature);
    // Only in state Complete: the founding certificate with every live
    // founder's attestation, verified as a parentless founding (with its
    // packages, for "ve-capsule-secp256k1-v1"), and this founder's pending
    // certified state. Consumes the session whatever the outcome.
    Result<FoundingOutput> finalize() &&;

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
    // The key generation's result from round 3 until the preparation takes
    // it, else null.
    const InternalDkgResult* dkg_result() const noexcept {
        return dkg_result_ ? &*dkg_result_ : nullptr;
    }
    const ConstructionState& construction_state() const noexcept { return construction_state_; }
    // The wallet founder's own announcement, or the one received in round 5.
    const std::optional<WalletEpochMaterial>& wallet_material() const noexcept {
        return wallet_material_;
    }
    // The prepared founding once the construction is done, else null.
    const PreparedFounding* prepared() const noexcept { return prepared_ ? &*prepared_ : nullptr; }
    // The founding-certificate signatures collected so far, own one included.
    const std::vector<ThresholdAttestation>& attestations() const noexcept { return attestations_; }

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

    Result<void> process_messages_inner(std::span<const ProtocolMessage> messages,
                                        crypto::RandomSource& rng);
    Result<void> check_message(const ProtocolMessage& message);
    Result<void> process_dkg_round1(std::span<const ProtocolMessage> messages);
    Result<void> process_dkg_round2(std::span<const ProtocolMessage> messages);
    Result<void> process_dkg_round3(std::span<const ProtocolMessage> messages);
    Result<void> process_construction_deltas(std::span<const ProtocolMessage> messages,
                                             crypto::RandomSource& rng);
    Result<void> process_construction_fragments(std::span<const ProtocolMessage> messages,
                                                crypto::RandomSource& rng);
    Result<void> process_attestations(std::span<const ProtocolMessage> messages);
    Result<void> release_attestation();

    // The share packages, the child state and the unsigned certificate from
    // the construction's results, filed in the journal as PREPARED. Takes
    // the wallet chain code and the key generation's result out of the
    // session whatever happens after.
    Result<PreparedFounding> prepare_founding(ReconfigureGroupPreparationContext context,
                                              FoundingDkgProofV1 proof,
                                              AssembledFragments fragments,
                                              crypto::RandomSource& rng);
    // Opens the attestation phase: its own session id, a fresh duplicate
    // guard at round 6, nothing queued; AwaitingAttestationSignature.
    Result<void> enter_attestation_phase();
    // The contributor set holds this founder.
    bool is_contributor() const noexcept;
    // The prepared certificate's signing message; the caller checked the state.
    Result<crypto::Bytes> prepared_signing_message() const;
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
