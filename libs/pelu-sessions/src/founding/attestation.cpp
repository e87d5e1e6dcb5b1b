// The founding's last phase: every live founder signs the founding
// certificate (round 6), and a Complete session becomes the certified genesis
// with this founder's key share.
#include <algorithm>
#include <string>
#include <utility>

#include "crypto/p256.hpp"
#include "founding/internal.hpp"
#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/member_lists.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/stored_keyshare.hpp"

namespace pelu_sessions::sessions::founding {

using internal::fail;
using internal::invalid_state;
using internal::refuse;
using pelu_types::error::SecurityViolation;
using pelu_types::types::certified_state::ActiveCertifiedState;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::stored_keyshare::PendingKeyShare;

namespace {

// Carries a founding from its prepared certificate to the certified output. This founder's
// signature and those of its live peers are checked over one message taken from the certificate
// and gathered in one shared list, which must match the live set exactly. The state goes from
// AwaitingAttestationSignature through Ready to Complete, and finalize yields an output for
// Complete alone. The output then gives out the pending state and the recovery payload once each,
// and records the installation in the journal only after the pending state was taken.
constexpr std::uint8_t kAttestationRound = 6;

// Puts round 6 on the security errors raised here, so a call site names just the kind and the
// text.
std::unexpected<CryptoError> attestation_violation(SecurityViolation kind, std::string message) {
    return fail(CryptoError::Security{kind, std::move(message), std::nullopt, kAttestationRound});
}

}  // namespace

// Both callers fill prepared_ first, because the message to sign comes from its certificate. An
// all-live founding gets here straight from begin_construction, a ve-capsule one from
// process_construction_fragments.
Result<void> FoundingSession::enter_attestation_phase() {
    phase_ = FoundingPhase::Attest;
    round_ = kAttestationRound;
    // The nonce takes in the phase as well as the ceremony id, so the construction phase's
    // authenticator is replaced and not carried over.
    auto authenticator = sessions::auth::MessageAuthenticator::new_mandatory_from_bytes(
        protocol_byte::kFounding, founding_phase_nonce(ceremony_id_, FoundingPhase::Attest),
        config_.founding_live_set());
    if (!authenticator) return fail(std::move(authenticator.error()));
    authenticator_ = std::move(*authenticator);
    // The tracker refuses messages of any round but its own, so it has to start at the value
    // round_ was just given.
    dedup_ = dedup::DedupTracker(kAttestationRound);
    outgoing_.clear();
    state_ = FoundingState::AwaitingAttestationSignature;
    return {};
}

// Leaves the state check to its callers and guards only the optional, which stays empty until
// prepare_founding has succeeded.
Result<crypto::Bytes> FoundingSession::prepared_signing_message() const {
    if (!prepared_) return refuse("prepared", "prepared founding state is missing");
    return prepared_->certificate.attestation_signing_message();
}

// Returns the bytes that provide_attestation_signature later verifies against; both take them from
// the same certificate.
Result<crypto::Bytes> FoundingSession::attestation_signing_message() const {
    if (state_ != FoundingState::AwaitingAttestationSignature) {
        return fail(invalid_state("AwaitingAttestationSignature", state_));
    }
    return prepared_signing_message();
}

// Changes nothing in the session until every check and the encoding have passed, so after a
// refused signature the state is still AwaitingAttestationSignature and another one can be given.
Result<void> FoundingSession::provide_attestation_signature(crypto::Bytes signature) {
    if (state_ != FoundingState::AwaitingAttestationSignature) {
        return fail(invalid_state("AwaitingAttestationSignature", state_));
    }
    // Signing is the durable step after PREPARED: a founder never signs a
    // genesis whose artifacts it has not filed, nor one it already attested
    // or gave up.
    if (!founding_journal_) return refuse("founding_journal", "journal store is missing");
    auto record = founding_journal_->state(journal_key_);
    if (!record) return fail(std::move(record.error()));
    if (*record != FoundingJournalState::Prepared) {
        return refuse("founding_journal",
                      "attestation signature cannot be accepted before PREPARED");
    }
    auto message = prepared_signing_message();
    if (!message) return fail(std::move(message.error()));
    auto own_key = crypto::p256::PublicKey::from_sec1(own_auth_key_);
    if (!own_key) return refuse("own_auth_key", "invalid P-256 auth key");
    // For an ECDSA signature (r, s), the pair (r, n - s) verifies too; the low-S rule admits just
    // one of them, and canonical DER gives that one a single encoding.
    const auto parsed = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature);
    if (!parsed) {
        return refuse("attestation_signature", "attestation signature is not canonical low-S DER");
    }
    // A signer that used another key or other bytes is caught here, before the signature goes out
    // to peers that run the same check on it.
    if (!crypto::p256::verify(*own_key, *message, *parsed)) {
        return attestation_violation(SecurityViolation::Authentication,
                                     "founding attestation signature does not verify");
    }
    auto statement_hash = prepared_->certificate.statement_hash();
    if (!statement_hash) return fail(std::move(statement_hash.error()));

    // The signature is passed without a move because the attestation list still needs it below.
    FoundingAttestationMessage attestation{*statement_hash, signature};
    auto data = pelu_types::cbor::cbor_to_vec(attestation);
    if (!data) return fail(std::move(data.error()));
    // The founder's own attestation is entered directly, since process_attestations reads messages
    // from the other founders only. Without it the list would be one short of the live set.
    attestations_.push_back(ThresholdAttestation{own_auth_key_, std::move(signature)});
    outgoing_ = {ProtocolMessage{kAttestationRound, own_auth_key_, std::nullopt, std::move(*data),
                                 std::nullopt}};
    state_ = FoundingState::Ready;
    return {};
}

// Needs this founder's own attestation in the list already. With a live set A, B, C, founder B
// starts from its own entry, appends A and C from their messages, and sorts to A, B, C before the
// comparison.
Result<void> FoundingSession::process_attestations(std::span<const ProtocolMessage> messages) {
    if (auto ok = validate_sender_set(other_live_founders(), messages, round_); !ok) return ok;
    if (!prepared_) return refuse("prepared", "prepared founding state is missing");
    // Hash and message come from this founder's own certificate. What a peer sends is compared
    // with them and never supplies the bytes to verify.
    auto statement_hash = prepared_->certificate.statement_hash();
    if (!statement_hash) return fail(std::move(statement_hash.error()));
    auto message = prepared_->certificate.attestation_signing_message();
    if (!message) return fail(std::move(message.error()));

    for (const auto& m : messages) {
        auto attestation = read_attestation_message(m.data);
        if (!attestation) return fail(std::move(attestation.error()));
        // Comparing the hash first tells a peer that prepared another genesis apart from one whose
        // signature is simply wrong.
        if (attestation->statement_hash != *statement_hash) {
            return attestation_violation(SecurityViolation::Authentication,
                                         "founding attestation names a different transition "
                                         "statement");
        }
        // The key is read from the sender field, so an attestation counts only for the founder
        // that sent it.
        auto sender_key = crypto::p256::PublicKey::from_sec1(m.sender);
        if (!sender_key) {
            return attestation_violation(SecurityViolation::Authentication,
                                         "founding attester identity is not a P-256 verifying key");
        }
        const auto parsed =
            pelu_types::p256_ecdsa::parse_canonical_p256_der(attestation->signature);
        if (!parsed) {
            return attestation_violation(SecurityViolation::Authentication,
                                         "founding peer attestation is not canonical low-S DER");
        }
        if (!crypto::p256::verify(*sender_key, *message, *parsed)) {
            return attestation_violation(SecurityViolation::Authentication,
                                         "founding peer attestation signature does not verify");
        }
        attestations_.push_back(ThresholdAttestation{m.sender, std::move(attestation->signature)});
    }

    // The comparison below goes position by position and needs both sides ascending. The own entry
    // was appended first, whatever its key, so the list is not in order yet.
    std::sort(attestations_.begin(), attestations_.end(),
              [](const auto& a, const auto& b) { return a.attester_id < b.attester_id; });
    const auto& live = config_.founding_live_set();
    // With both ends given, std::equal compares the lengths too: against A, B, C the list A, B
    // fails on length and A, B, B fails at the third place.
    if (!std::equal(
            attestations_.begin(), attestations_.end(), live.begin(), live.end(),
            [](const ThresholdAttestation& a, const AuthKey& k) { return a.attester_id == k; })) {
        return attestation_violation(SecurityViolation::InsufficientAttestations,
                                     "founding attestation set is not exactly the live set");
    }
    state_ = FoundingState::Complete;
    outgoing_.clear();
    return {};
}

Result<FoundingOutput> FoundingSession::finalize() && {
    // The session ends here: every secret it holds goes with `self` when this
    // returns, whatever the outcome.
    FoundingSession self = std::move(*this);
    // What is left behind holds nothing and refuses every call (a moved-from
    // optional still holds its moved-from value, so each is emptied).
    state_ = FoundingState::Failed;
    dkg_state_ = std::monostate{};
    construction_state_ = ConstructionNotStarted{};
    dkg_result_.reset();
    prepared_.reset();
    wallet_seed_.reset();
    wallet_material_.reset();
    attestations_.clear();
    outgoing_.clear();
    // Reads the state from `self`, because state_ was set to Failed above. A call made too early
    // therefore ends the session as well.
    if (self.state_ != FoundingState::Complete) {
        return fail(invalid_state("Complete", self.state_));
    }
    if (!self.prepared_) return refuse("prepared", "prepared founding state is missing");
    PreparedFounding& prepared = *self.prepared_;

    // The prepared certificate was made with no attestations; this one is built from the same
    // state and proof with the full list.
    auto certificate = SuccessorCertificate::create_founding(
        prepared.child_public_state, prepared.founding_dkg_proof, self.attestations_);
    if (!certificate) return fail(std::move(certificate.error()));
    if (auto verified = pelu_propagation::certified_edge::verify_founding_certificate(*certificate);
        !verified) {
        return fail(std::move(verified.error()));
    }
    auto construction = prepared.child_public_state.package_construction();
    if (!construction) return fail(std::move(construction.error()));
    // An all-live founding has no packages to bundle. The bundle serves this check alone, as the
    // output carries certificate and packages separately.
    if (*construction == PackageConstructionId::VeCapsuleSecp256k1V1) {
        auto bundle = pelu_propagation::certified_edge::CertifiedEdgeBundle::create(
            *certificate, prepared.forward_share_packages);
        if (!bundle) return fail(std::move(bundle.error()));
        if (auto verified = pelu_propagation::certified_edge::verify_founding_bundle(*bundle);
            !verified) {
            return fail(std::move(verified.error()));
        }
    }

    auto pending_share = PendingKeyShare::from_key_share(prepared.key_share.clone());
    if (!pending_share) return fail(std::move(pending_share.error()));
    auto checked = reconfigure_group::validate_local_child_share(std::move(*pending_share),
                                                                 prepared.child_public_state);
    if (!checked) return fail(std::move(checked.error()));
    auto child_state_id = prepared.child_public_state.state_id();
    if (!child_state_id) return fail(std::move(child_state_id.error()));
    // The records are derived while the packages are still in `prepared`; the return statement
    // moves them out.
    auto records = reconfigure_group::package_publication_records(prepared.forward_share_packages,
                                                                  *child_state_id);
    if (!records) return fail(std::move(records.error()));
    auto active = ActiveCertifiedState::create(
        std::move(*checked).into_storage_payload(), *child_state_id, *child_state_id,
        prepared.child_public_state, *certificate, std::move(*records), std::nullopt, std::nullopt);
    if (!active) return fail(std::move(active.error()));
    // Handed over as pending, so that the caller has to commit it before confirm_installed accepts
    // the call.
    auto pending = PendingCertifiedState::from_active_state(std::move(*active));
    if (!pending) return fail(std::move(pending.error()));

    if (!self.founding_journal_) return refuse("founding_journal", "journal store is missing");
    return FoundingOutput(std::move(*pending), std::move(prepared.recovery_payload),
                          std::move(*certificate), std::move(prepared.forward_share_packages),
                          std::move(self.founding_journal_), self.journal_key_);
}

// ---- the output ----------------------------------------------------------------------

Result<PendingCertifiedState> FoundingOutput::take_pending_certified_state() {
    if (!pending_certified_state_) {
        return refuse("pending_certified_state", "pending certified state was already taken");
    }
    PendingCertifiedState out = std::move(*pending_certified_state_);
    // A moved-from optional still counts as filled. The reset is what makes a second call fail and
    // what lets confirm_installed go ahead.
    pending_certified_state_.reset();
    return out;
}

Result<FoundingRecoveryPayload> FoundingOutput::take_recovery_payload() {
    if (!recovery_payload_) {
        return refuse("recovery_payload", "recovery payload was already taken");
    }
    FoundingRecoveryPayload out = std::move(*recovery_payload_);
    // Emptied for the same reason, but confirm_installed does not look at it, so the payload may
    // be taken before or after the confirmation.
    recovery_payload_.reset();
    return out;
}

Result<void> FoundingOutput::confirm_installed() {
    // The pending state is still here until the caller took it to commit it.
    if (pending_certified_state_) {
        return refuse("pending_certified_state",
                      "take and atomically commit the pending state before confirming "
                      "installation");
    }
    if (!journal_) return refuse("founding_journal", "journal store is missing");
    // Uses the journal key under which the genesis was prepared. journal_ is kept, so a call that
    // failed can be repeated.
    return journal_->mark_installed(journal_key_, certificate_.child_state_id().bytes());
}

}  // namespace pelu_sessions::sessions::founding
