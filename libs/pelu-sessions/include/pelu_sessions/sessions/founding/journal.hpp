// The founding journal: per founder and ceremony, how far a founding has gone,
// so that a ceremony id is never attested twice and nothing is released before
// its artifacts are filed.
//
// A record moves PREPARED (filed with the provisional artifacts) → attested
// (just before this founder's attestation leaves) → installed (once the caller
// has committed the new state); any record that is not installed can be
// aborted. A key, once used, never becomes free again: an aborted record keeps
// it, so the ceremony id stays spent for that founder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/founding/records.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/forward_share.hpp"

namespace pelu_sessions::sessions::founding {

using pelu_types::types::certified_state::ForwardSharePackage;

// The payload label and cap under which the pending certificate is read back.
inline constexpr std::string_view kPendingMetadataLabel = "founding-certificate-pending-metadata";
inline constexpr std::size_t kPendingMetadataPayloadMax = 4'194'304;

enum class FoundingJournalState : std::uint8_t { Prepared, Attested, Installed, Aborted };

// The provisional artifacts of a PREPARED founding.
struct FoundingPreparedJournalRecord {
    // The CBOR of the sealed FoundingRecoveryEnvelopeV1; wiped when dropped.
    crypto::SecretBytes encrypted_recovery_payload;
    // The founding's packages (ve-capsule), else empty.
    std::vector<ForwardSharePackage> forward_share_packages;
    // The CBOR of the unsigned founding SuccessorCertificate.
    crypto::Bytes certificate_pending_metadata;
    // The state id of the prepared child public state.
    crypto::ByteArray<32> child_state_id{};
};

// What the founding session asks of its journal. Every operation names the
// founder's record by its journal key; an implementation must make the check
// of a transition and its write one atomic step.
class FoundingJournalStore {
public:
    virtual ~FoundingJournalStore() = default;

    // The record's state, or none when there is no record.
    virtual Result<std::optional<FoundingJournalState>> state(const FoundingJournalKey& key) = 0;
    // Files a new PREPARED record after checking its artifacts.
    virtual Result<void> prepare(const FoundingJournalKey& key,
                                 FoundingPreparedJournalRecord record) = 0;
    // PREPARED → attested, after checking the artifacts again.
    virtual Result<void> mark_attested(const FoundingJournalKey& key) = 0;
    // attested → installed for the child the record was filed for; a repeat
    // on an installed record succeeds.
    virtual Result<void> mark_installed(const FoundingJournalKey& key,
                                        const crypto::ByteArray<32>& child_state_id) = 0;
    // Any record that is not installed becomes aborted; a missing one is
    // created aborted, which spends its key.
    virtual Result<void> abort(const FoundingJournalKey& key) = 0;
};

// The check of a record's artifacts, run by the journal on prepare and
// mark_attested and by the session before it releases its attestation: the
// envelope and the metadata must be in their canonical encodings, the envelope
// version 1 with at least a tag's worth of ciphertext, the metadata an
// unsigned founding certificate of that child, and the packages those the
// child's construction calls for.
Result<void> validate_founding_journal_artifacts(const crypto::ByteArray<32>& child_state_id,
                                                 crypto::ByteView envelope_bytes,
                                                 crypto::ByteView metadata_bytes,
                                                 std::span<const ForwardSharePackage> packages);

// The journal in memory, for as long as a handle exists. Copies are handles
// onto the same journal, and one mutex guards each operation whole. An
// exception that leaves an operation while it holds the mutex poisons the
// journal for good: afterwards state() reports none and every other
// operation fails with "journal lock is poisoned", since the records may be
// half-written.
class InMemoryFoundingJournal final : public FoundingJournalStore {
public:
    InMemoryFoundingJournal();

    // Another handle onto this journal, boxed for a founding session.
    std::unique_ptr<FoundingJournalStore> boxed() const;

    Result<std::optional<FoundingJournalState>> state(const FoundingJournalKey& key) override;
    Result<void> prepare(const FoundingJournalKey& key,
                         FoundingPreparedJournalRecord record) override;
    Result<void> mark_attested(const FoundingJournalKey& key) override;
    Result<void> mark_installed(const FoundingJournalKey& key,
                                const crypto::ByteArray<32>& child_state_id) override;
    Result<void> abort(const FoundingJournalKey& key) override;

private:
    friend struct InMemoryFoundingJournalTestAccess;  // tests make an operation throw

    struct Record {
        // Present while PREPARED or attested.
        std::optional<FoundingPreparedJournalRecord> artifacts;
        // The artifacts' child state id, kept after they are dropped; absent
        // on a record made by abort.
        std::optional<crypto::ByteArray<32>> child_binding;
        FoundingJournalState state = FoundingJournalState::Aborted;
    };
    struct Shared {
        std::mutex mutex;
        bool poisoned = false;
        std::map<FoundingJournalKey, Record> records;
        // Runs under the lock at the start of every operation; empty in use.
        std::function<void()> under_lock;
    };

    template <class F>
    auto locked(F&& body);

    std::shared_ptr<Shared> shared_;
};

}  // namespace pelu_sessions::sessions::founding
