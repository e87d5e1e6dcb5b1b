// The founding admission exchange: how the devices that found a group agree
// on its founding setup transcript before key generation starts.
//
//   host H                                   each participant P
//   propose                  ── Context ──►  receive_context
//   HostCommitting::receive  ◄─ Commitment ─
//     (last one)             ── CommitSet ─► receive_commit_set
//   HostRevealing::receive   ◄─ Reveal ─────
//     (last one)             ── RevealSet ─► receive_reveal_set
//   both show sas_indices(); the people compare the eight emoji
//   confirm (H's own consent) ◄─ Consent ─── approve
//   HostFrozen::receive, step
//     (complete)             ─ SetupCommit ► receive_commit
//
// Every live founder commits to a nonce before any nonce is revealed, so no
// one can steer the ceremony id; the emoji come from the final transcript,
// which holds that id, and each consent signs that very transcript.
//
// Each state is a move-only value; every step consumes it (call it on an
// rvalue: std::move(state).receive(...)). A step that is still waiting hands
// the state back; an error ends the exchange and the state is gone. The
// caller's setup channel carries the messages and names the founder each one
// came from; nothing here reads a clock or does I/O.
//
// Dormant founders are not admitted by this exchange: consents are taken from
// live founders only, while the setup commit needs one signature from every
// member, so a roster with a dormant member never reaches Admitted. The
// pairing flow founds flat all-live rosters, which never meet this.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/consent.hpp"
#include "pelu_admission/entropy.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/signing.hpp"
#include "pelu_admission/transcript.hpp"

namespace pelu_admission::exchange {

using transcript::FoundingSetupTranscript;
using transcript::PackageConstructionId;

inline constexpr std::size_t kMaxMessageBytes = 2'097'152;
inline constexpr std::size_t kMaxSetEntries = 64;

// Tag 1: the proposed transcript's canonical bytes (at most 1 MiB).
struct Context {
    crypto::Bytes transcript_bytes;
    bool operator==(const Context&) const = default;
};
// Tag 2: a founder's commitment to its nonce.
struct Commitment {
    Key33 sender{};
    Bytes32 commitment{};
    bool operator==(const Commitment&) const = default;
};
// Tag 3: every live founder's commitment, ascending by sender (at most 64).
struct CommitSet {
    std::vector<Commitment> commitments;
    bool operator==(const CommitSet&) const = default;
};
// Tag 4: a founder's revealed nonce.
using Reveal = entropy::Reveal;
// Tag 5: every live founder's nonce, ascending by sender (at most 64).
struct RevealSet {
    std::vector<Reveal> reveals;
    bool operator==(const RevealSet&) const = default;
};
// Tag 6: a participant's consent signature (DER, at most 72 bytes).
struct Consent {
    Key33 sender{};
    std::uint32_t proposal_number = 0;
    crypto::Bytes signature_der;
    bool operator==(const Consent&) const = default;
};
// Tag 7: the host's setup commit; reading one verifies it whole.
struct SetupCommit {
    consent::FoundingSetupCommit commit;
    bool operator==(const SetupCommit&) const = default;
};

class AdmissionMessage {
public:
    using Variant =
        std::variant<Context, Commitment, CommitSet, Reveal, RevealSet, Consent, SetupCommit>;

    AdmissionMessage(Context m) : v_(std::move(m)) {}
    AdmissionMessage(Commitment m) : v_(std::move(m)) {}
    AdmissionMessage(CommitSet m) : v_(std::move(m)) {}
    AdmissionMessage(Reveal m) : v_(std::move(m)) {}
    AdmissionMessage(RevealSet m) : v_(std::move(m)) {}
    AdmissionMessage(Consent m) : v_(std::move(m)) {}
    AdmissionMessage(SetupCommit m) : v_(std::move(m)) {}

    // The wire form: the tag byte (1 to 7) and the body, integers big-endian,
    // lengths as u32. TooLong only if a length does not fit 32 bits.
    Result<crypto::Bytes> to_bytes() const;
    // At most 2 MiB (TooLong); an empty input or unknown tag is Truncated; a
    // length above its bound is TooLong, a field cut short Truncated, a set
    // not strictly ascending by sender NotCanonical, anything after the
    // message TrailingBytes. Setup-commit signatures and the commit itself
    // are checked as they are built.
    static Result<AdmissionMessage> from_bytes(crypto::ByteView bytes);

    std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(v_.index() + 1); }
    const Variant& variant() const noexcept { return v_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }

    bool operator==(const AdmissionMessage&) const = default;

private:
    Variant v_;
};

// Given a member's auth key and recovery descriptor, whether the descriptor
// is acceptable. An empty function means no inspection is available.
using DescriptorInspector = std::function<bool(const Key33& auth_key, crypto::ByteView descriptor)>;

// The eight 6-bit emoji indices both people compare.
using SasIndices = std::array<std::uint8_t, 8>;

// The construction's descriptor rules: "none-all-live-v1" passes, a
// split-partial founding is refused, a ve-capsule founding needs an inspector
// that accepts every member's descriptor.
Result<void> check_descriptors(const FoundingSetupTranscript& transcript,
                               const DescriptorInspector& inspect);

// A step's next state and the message to send.
template <class State>
struct Step {
    State state;
    AdmissionMessage message;
};

// ---- host ----

// The host's end: the final transcript, the setup commit and the SetupCommit
// message to send to every participant.
class Admitted {
public:
    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }
    const consent::FoundingSetupCommit& commit() const noexcept { return commit_; }
    const AdmissionMessage& setup_commit() const noexcept { return message_; }

private:
    friend class HostFrozen;
    Admitted(FoundingSetupTranscript t, consent::FoundingSetupCommit c, AdmissionMessage m)
        : transcript_(std::move(t)), commit_(std::move(c)), message_(std::move(m)) {}
    FoundingSetupTranscript transcript_;
    consent::FoundingSetupCommit commit_;
    AdmissionMessage message_;
};

class HostFrozen;
using HostConsentStep = std::variant<HostFrozen, Admitted>;

// The transcript is final; the host gathers consents.
class HostFrozen {
public:
    HostFrozen(HostFrozen&&) noexcept = default;
    HostFrozen& operator=(HostFrozen&&) noexcept = default;
    HostFrozen(const HostFrozen&) = delete;
    HostFrozen& operator=(const HostFrozen&) = delete;

    SasIndices sas_indices() const;
    // What the host's person consents to (the consent signing message).
    Result<crypto::Bytes> consent_signing_message() const;
    // The host's own DER consent signature, once its person confirmed the
    // emoji. Refused a second time ("the host already confirmed").
    Result<HostConsentStep> confirm(crypto::Bytes signature_der) &&;
    // A participant's Consent, `from` being the founder its channel belongs to.
    Result<HostConsentStep> receive(const Key33& from, const AdmissionMessage& message) &&;
    // Admitted once the host confirmed and every member consented, else the
    // state unchanged.
    Result<HostConsentStep> step() &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }
    const crypto::Bytes& transcript_bytes() const noexcept { return transcript_bytes_; }
    bool confirmed() const noexcept { return confirmed_; }

private:
    friend class HostRevealing;
    HostFrozen(FoundingSetupTranscript t, crypto::Bytes bytes, const Key33& own)
        : transcript_(std::move(t)), transcript_bytes_(std::move(bytes)), own_auth_key_(own) {}
    FoundingSetupTranscript transcript_;
    crypto::Bytes transcript_bytes_;
    Key33 own_auth_key_{};
    std::map<Key33, consent::FoundingSetupSignature> consents_;
    bool confirmed_ = false;
};

// Commitments are in; the host gathers reveals.
class HostRevealing {
public:
    HostRevealing(HostRevealing&&) noexcept = default;
    HostRevealing& operator=(HostRevealing&&) noexcept = default;
    HostRevealing(const HostRevealing&) = delete;
    HostRevealing& operator=(const HostRevealing&) = delete;

    // Still waiting, or, with the last reveal, HostFrozen and the RevealSet.
    Result<std::variant<HostRevealing, Step<HostFrozen>>> receive(
        const Key33& from, const AdmissionMessage& message) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }

private:
    friend class HostCommitting;
    HostRevealing(FoundingSetupTranscript t, const crypto::Digest32& context, const Key33& own,
                  std::map<Key33, Bytes32> commitments)
        : transcript_(std::move(t)),
          context_digest_(context),
          own_auth_key_(own),
          commitments_(std::move(commitments)) {}
    FoundingSetupTranscript transcript_;
    crypto::Digest32 context_digest_{};
    Key33 own_auth_key_{};
    std::map<Key33, Bytes32> commitments_;
    // Nonces wipe themselves: the host's own is secret until the RevealSet.
    std::map<Key33, crypto::SecretArray<32>> reveals_;
};

// The host has proposed; it gathers the live founders' commitments.
class HostCommitting {
public:
    HostCommitting(HostCommitting&&) noexcept = default;
    HostCommitting& operator=(HostCommitting&&) noexcept = default;
    HostCommitting(const HostCommitting&) = delete;
    HostCommitting& operator=(const HostCommitting&) = delete;

    // Still waiting, or, with the last commitment, HostRevealing and the CommitSet.
    Result<std::variant<HostCommitting, Step<HostRevealing>>> receive(
        const Key33& from, const AdmissionMessage& message) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }

private:
    friend Result<Step<HostCommitting>> propose(const FoundingSetupTranscript&, const Key33&,
                                                const DescriptorInspector&, crypto::RandomSource&);
    HostCommitting(FoundingSetupTranscript t, const crypto::Digest32& context, const Key33& own)
        : transcript_(std::move(t)), context_digest_(context), own_auth_key_(own) {}
    FoundingSetupTranscript transcript_;
    crypto::Digest32 context_digest_{};
    Key33 own_auth_key_{};
    crypto::SecretArray<32> own_nonce_;
    std::vector<Key33> live_set_;
    std::map<Key33, Bytes32> commitments_;
};

// Starts the exchange from the pre-transcript (ceremony id all zero): checks
// that it names this device as host and gives every live founder a channel
// key, applies check_descriptors, draws the host's nonce and returns the
// Context message for every participant.
Result<Step<HostCommitting>> propose(const FoundingSetupTranscript& pre_transcript,
                                     const Key33& own_auth_key, const DescriptorInspector& inspect,
                                     crypto::RandomSource& rng);

// ---- participant ----

// The founding shape a participant agreed to beforehand: the threshold, its
// own rank, and the ranks of the live and of the dormant members (each an
// unordered list).
struct AcceptedShape {
    std::uint16_t threshold = 0;
    std::uint8_t own_rank = 0;
    std::vector<std::uint8_t> live_ranks;
    std::vector<std::uint8_t> dormant_ranks;
};

// What the founding returns to a participant: the verified commit and the
// final transcript it holds.
struct CommittedSetup {
    consent::FoundingSetupCommit commit;
    FoundingSetupTranscript transcript;
};

// The transcript is final and this device has consented.
class ParticipantConsented {
public:
    ParticipantConsented(ParticipantConsented&&) noexcept = default;
    ParticipantConsented& operator=(ParticipantConsented&&) noexcept = default;
    ParticipantConsented(const ParticipantConsented&) = delete;
    ParticipantConsented& operator=(const ParticipantConsented&) = delete;

    // The host's SetupCommit, verified and required to be over this device's
    // final transcript.
    Result<CommittedSetup> receive_commit(const AdmissionMessage& message) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }

private:
    friend class ParticipantFrozen;
    ParticipantConsented(FoundingSetupTranscript t, crypto::Bytes bytes, const Key33& own)
        : transcript_(std::move(t)), transcript_bytes_(std::move(bytes)), own_auth_key_(own) {}
    FoundingSetupTranscript transcript_;
    crypto::Bytes transcript_bytes_;
    Key33 own_auth_key_{};
};

// The transcript is final; the person compares the emoji.
class ParticipantFrozen {
public:
    ParticipantFrozen(ParticipantFrozen&&) noexcept = default;
    ParticipantFrozen& operator=(ParticipantFrozen&&) noexcept = default;
    ParticipantFrozen(const ParticipantFrozen&) = delete;
    ParticipantFrozen& operator=(const ParticipantFrozen&) = delete;

    SasIndices sas_indices() const;
    Result<crypto::Bytes> consent_signing_message() const;
    // This device's DER consent signature, once its person confirmed the
    // emoji: checked, then sent as a Consent.
    Result<Step<ParticipantConsented>> approve(crypto::Bytes signature_der) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }
    const crypto::Bytes& transcript_bytes() const noexcept { return transcript_bytes_; }

private:
    friend class ParticipantRevealed;
    ParticipantFrozen(FoundingSetupTranscript t, crypto::Bytes bytes, const Key33& own)
        : transcript_(std::move(t)), transcript_bytes_(std::move(bytes)), own_auth_key_(own) {}
    FoundingSetupTranscript transcript_;
    crypto::Bytes transcript_bytes_;
    Key33 own_auth_key_{};
};

// This device has revealed its nonce; it waits for the RevealSet.
class ParticipantRevealed {
public:
    ParticipantRevealed(ParticipantRevealed&&) noexcept = default;
    ParticipantRevealed& operator=(ParticipantRevealed&&) noexcept = default;
    ParticipantRevealed(const ParticipantRevealed&) = delete;
    ParticipantRevealed& operator=(const ParticipantRevealed&) = delete;

    Result<ParticipantFrozen> receive_reveal_set(const AdmissionMessage& message) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }

private:
    friend class ParticipantCommitted;
    ParticipantRevealed(FoundingSetupTranscript t, const crypto::Digest32& context,
                        const Key33& own, crypto::SecretArray<32> nonce,
                        const Bytes32& own_commitment, std::map<Key33, Bytes32> commitments)
        : transcript_(std::move(t)),
          context_digest_(context),
          own_auth_key_(own),
          own_nonce_(std::move(nonce)),
          own_commitment_(own_commitment),
          commitments_(std::move(commitments)) {}
    FoundingSetupTranscript transcript_;
    crypto::Digest32 context_digest_{};
    Key33 own_auth_key_{};
    crypto::SecretArray<32> own_nonce_;
    Bytes32 own_commitment_{};
    std::map<Key33, Bytes32> commitments_;
};

// This device has committed to its nonce; it waits for the CommitSet.
class ParticipantCommitted {
public:
    ParticipantCommitted(ParticipantCommitted&&) noexcept = default;
    ParticipantCommitted& operator=(ParticipantCommitted&&) noexcept = default;
    ParticipantCommitted(const ParticipantCommitted&) = delete;
    ParticipantCommitted& operator=(const ParticipantCommitted&) = delete;

    // Checks the set and sends this device's Reveal.
    Result<Step<ParticipantRevealed>> receive_commit_set(const AdmissionMessage& message) &&;

    const FoundingSetupTranscript& transcript() const noexcept { return transcript_; }

private:
    friend struct Participant;
    ParticipantCommitted(FoundingSetupTranscript t, const crypto::Digest32& context,
                         const Key33& own, crypto::SecretArray<32> nonce,
                         const Bytes32& own_commitment)
        : transcript_(std::move(t)),
          context_digest_(context),
          own_auth_key_(own),
          own_nonce_(std::move(nonce)),
          own_commitment_(own_commitment) {}
    FoundingSetupTranscript transcript_;
    crypto::Digest32 context_digest_{};
    Key33 own_auth_key_{};
    crypto::SecretArray<32> own_nonce_;
    Bytes32 own_commitment_{};
};

// A participant before the Context, built by the caller from the host's hello
// and this device's own keys.
struct Participant {
    Key33 own_auth_key{};
    Key33 own_channel_key{};
    crypto::Bytes own_recovery_descriptor;
    Key33 host_auth_key{};
    Key33 host_channel_key{};
    PackageConstructionId expected_construction = PackageConstructionId::NoneAllLiveV1;
    // Without one, only a flat all-live founding (every rank 0) is accepted.
    std::optional<AcceptedShape> accepted_shape;
    DescriptorInspector inspect_descriptor;

    // This device's checks of a proposed transcript: the host, the
    // construction, this device's own slot, the host's slot, channel keys for
    // every live founder, the shape, the descriptors.
    Result<void> check_slots(const FoundingSetupTranscript& transcript) const;
    // Checks the proposal, draws this device's nonce and returns its Commitment.
    Result<Step<ParticipantCommitted>> receive_context(const AdmissionMessage& message,
                                                       crypto::RandomSource& rng) &&;
};

}  // namespace pelu_admission::exchange
