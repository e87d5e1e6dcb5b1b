/*
 * Validates the artifacts of a founding record and keeps records in memory, where a key moves from
 * Prepared to Attested to Installed, or to Aborted from any state but Installed. A record is filed
 * only once the validator accepts it, and the step to Attested runs the same validator on the
 * stored copy. Access to the records goes through one helper that holds the mutex and refuses work
 * after an exception has poisoned the journal. Installing or aborting drops the artifacts but
 * leaves the key taken.
 */
#include "pelu_sessions/sessions/founding/journal.hpp"

#include <set>
#include <string>
#include <utility>

#include "founding/internal.hpp"
#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::founding {

using internal::refuse;
using pelu_types::error::CryptoError;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::SuccessorCertificate;

namespace {

// A GCM tag is 16 bytes, so an envelope with 15 bytes of ciphertext is refused, while 16, the
// length of a sealed empty payload, passes.
constexpr std::size_t kGcmTagSize = 16;

std::unexpected<CryptoError> journal_error(std::string_view message) {
    return refuse("founding_journal", message);
}

std::unexpected<CryptoError> not_canonical() {
    return refuse("founding_journal_artifacts", "journal artifact is not canonically encoded");
}

// Whether `bytes` are exactly the canonical encoding of `value`. The envelope
// holds sealed recovery data, so its re-encoding is wiped after the compare.
template <class T>
Result<bool> is_canonical(const T& value, crypto::ByteView bytes) {
    auto again = pelu_types::cbor::cbor_to_secret(value);
    if (!again) return std::unexpected(std::move(again.error()));
    return again->size() == bytes.size() && again->equals(bytes);
}

}  // namespace

// Checks run from the envelope to the certificate to the packages, because the package rules
// depend on the certificate's child state. No recovery key is passed in, so the envelope is
// checked for form only, not for whether it decrypts.
Result<void> validate_founding_journal_artifacts(const crypto::ByteArray<32>& child_state_id,
                                                 crypto::ByteView envelope_bytes,
                                                 crypto::ByteView metadata_bytes,
                                                 std::span<const ForwardSharePackage> packages) {
    auto envelope = read_recovery_envelope(envelope_bytes);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // Bytes that decode but re-encode differently are refused, which leaves one accepted byte form
    // per artifact.
    auto canonical = is_canonical(*envelope, envelope_bytes);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (!*canonical) return not_canonical();
    if (envelope->version != kRecoveryEnvelopeVersion ||
        envelope->ciphertext.size() < kGcmTagSize) {
        return refuse("encrypted_recovery_payload",
                      "founding recovery envelope has an invalid version or ciphertext");
    }

    auto certificate = pelu_types::cbor::cbor_from_slice_with_max<SuccessorCertificate>(
        metadata_bytes, kPendingMetadataLabel, kPendingMetadataPayloadMax);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    canonical = is_canonical(*certificate, metadata_bytes);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (!*canonical) return not_canonical();
    // Unsigned means that the founding proof is present and the attestation list is empty. The
    // contributor lookup further down dereferences the proof without a test of its own and relies
    // on this check.
    if (!certificate->founding_dkg_proof() || !certificate->attestations().empty()) {
        return refuse("certificate_pending_metadata",
                      "journal metadata must be an unsigned founding certificate");
    }
    // Ties the certificate to the id that the journal stores as the record's child binding and
    // compares again at install.
    if (certificate->child_state_id().bytes() != child_state_id) {
        return refuse("certificate_pending_metadata",
                      "journal metadata child state does not match the record child binding");
    }

    const ChildPublicState& child = certificate->child_public_state();
    auto construction = child.package_construction();
    if (!construction) return std::unexpected(std::move(construction.error()));
    switch (*construction) {
        case PackageConstructionId::NoneAllLiveV1:
            if (!packages.empty()) {
                return refuse("forward_share_packages",
                              "none-all-live-v1 PREPARED records must not carry packages");
            }
            return {};
        case PackageConstructionId::VeCapsuleSecp256k1V1: {
            if (packages.empty()) {
                return refuse("forward_share_packages",
                              "ve-capsule founding PREPARED records require packages");
            }
            const auto& contributors = certificate->founding_dkg_proof()->contributor_set();
            std::set<crypto::ByteArray<32>> targets;
            // A package for a target already in the set stops the loop before the costlier
            // activation check runs on it.
            for (const auto& package : packages) {
                if (!targets.insert(package.target_identity_id().bytes()).second) {
                    return refuse("forward_share_packages",
                                  "founding journal package targets must be unique");
                }
                // In full, capsules included: a record is never filed (nor
                // attested) with a package its member could not activate.
                if (auto ok = pelu_propagation::certified_edge::
                        verify_forward_share_package_for_activation(child, package, contributors);
                    !ok) {
                    return ok;
                }
            }
            // The targets are distinct here, so the set's size equals the number of packages. With
            // three manifest entries, two packages give 2 != 3 and are refused.
            if (targets.size() != child.package_entries().size()) {
                return refuse("forward_share_packages",
                              "ve-capsule journal packages must cover the certified manifest "
                              "exactly");
            }
            return {};
        }
        // Breaks out to the refusal after the switch, which also catches a value that matches no
        // case.
        case PackageConstructionId::SplitPartialSecp256k1V1:
            break;
    }
    return refuse("package_construction_id",
                  "split-partial founding journal records are unsupported");
}

// ---- the in-memory journal ----------------------------------------------------------

InMemoryFoundingJournal::InMemoryFoundingJournal() : shared_(std::make_shared<Shared>()) {}

// The copy holds the same shared pointer, so the boxed store and this one see the same records,
// mutex and poison flag.
std::unique_ptr<FoundingJournalStore> InMemoryFoundingJournal::boxed() const {
    return std::make_unique<InMemoryFoundingJournal>(*this);
}

// Runs `body` on the records under the journal's mutex. An exception that
// leaves the body poisons the journal before it goes on.
template <class F>
auto InMemoryFoundingJournal::locked(F&& body) {
    using R = decltype(body(shared_->records));
    // Held until the body returns, validation included, so each check and the state change that
    // follows it form one step for other callers.
    std::lock_guard lock(shared_->mutex);
    if (shared_->poisoned) return R(journal_error("journal lock is poisoned"));
    try {
        // Runs inside the try block, so an exception from this hook poisons the journal just as
        // one from the body does.
        if (shared_->under_lock) shared_->under_lock();
        return body(shared_->records);
    } catch (...) {
        // Set while the mutex is still held, so the next caller sees it. An error returned as a
        // result does not come here and leaves the journal usable.
        shared_->poisoned = true;
        throw;
    }
}

Result<std::optional<FoundingJournalState>> InMemoryFoundingJournal::state(
    const FoundingJournalKey& key) {
    auto state = locked([&](auto& records) -> Result<std::optional<FoundingJournalState>> {
        const auto it = records.find(key);
        if (it == records.end()) return std::nullopt;
        return it->second.state;
    });
    // A poisoned journal knows nothing for certain.
    if (!state) return std::nullopt;
    return state;
}

// Any existing record blocks the key, even an aborted one. Validation comes before the insert, so
// refused artifacts leave no record and the key can still be prepared.
Result<void> InMemoryFoundingJournal::prepare(const FoundingJournalKey& key,
                                              FoundingPreparedJournalRecord record) {
    return locked([&](auto& records) -> Result<void> {
        if (records.contains(key)) {
            return journal_error("journal key already exists; ceremony reuse is forbidden");
        }
        if (auto ok = validate_founding_journal_artifacts(
                record.child_state_id, record.encrypted_recovery_payload.view(),
                record.certificate_pending_metadata, record.forward_share_packages);
            !ok) {
            return ok;
        }
        // Copied first because braced initializers are evaluated left to right, so the record
        // would already be moved from when the binding is read. The binding is stored apart from
        // the artifacts to outlive them.
        const auto child = record.child_state_id;
        records.emplace(key, Record{std::move(record), child, FoundingJournalState::Prepared});
        return {};
    });
}

// Accepts only a Prepared record, so a second call fails, unlike a repeated install. If validation
// fails, the record stays Prepared with its artifacts in place.
Result<void> InMemoryFoundingJournal::mark_attested(const FoundingJournalKey& key) {
    return locked([&](auto& records) -> Result<void> {
        const auto it = records.find(key);
        if (it == records.end()) return journal_error("journal record is missing");
        Record& r = it->second;
        if (r.state != FoundingJournalState::Prepared) {
            return journal_error("journal transition has the wrong predecessor state");
        }
        if (!r.artifacts) {
            return journal_error("PREPARED journal record has no provisional artifacts");
        }
        const auto& a = *r.artifacts;
        if (auto ok = validate_founding_journal_artifacts(
                a.child_state_id, a.encrypted_recovery_payload.view(),
                a.certificate_pending_metadata, a.forward_share_packages);
            !ok) {
            return ok;
        }
        r.state = FoundingJournalState::Attested;
        return {};
    });
}

Result<void> InMemoryFoundingJournal::mark_installed(const FoundingJournalKey& key,
                                                     const crypto::ByteArray<32>& child_state_id) {
    return locked([&](auto& records) -> Result<void> {
        const auto it = records.find(key);
        if (it == records.end()) return journal_error("journal record is missing");
        Record& r = it->second;
        // Tested before the state, so a wrong child id is refused even when the record is already
        // Installed. A record with no binding is refused here too.
        if (!r.child_binding || *r.child_binding != child_state_id) {
            return refuse("founding_journal.child_state_id",
                          "journal record does not belong to the certified child being installed");
        }
        switch (r.state) {
            case FoundingJournalState::Attested:
                r.artifacts.reset();  // the envelope's bytes wipe themselves
                r.state = FoundingJournalState::Installed;
                return {};
            // Repeating the install for the same child succeeds and changes nothing, so a caller
            // may retry it.
            case FoundingJournalState::Installed:
                return {};
            case FoundingJournalState::Prepared:
            case FoundingJournalState::Aborted:
                break;
        }
        return journal_error("journal transition has the wrong predecessor state");
    });
}

// Aborting a key that was never prepared still files a record, which makes a later prepare for
// that key fail. Aborting twice succeeds.
Result<void> InMemoryFoundingJournal::abort(const FoundingJournalKey& key) {
    return locked([&](auto& records) -> Result<void> {
        Record& r = records[key];  // a missing key gets an empty aborted record
        if (r.state == FoundingJournalState::Installed) {
            return journal_error("an installed founding record cannot be aborted");
        }
        r.artifacts.reset();
        r.state = FoundingJournalState::Aborted;
        return {};
    });
}

}  // namespace pelu_sessions::sessions::founding
