// The active certified state: what one device has committed as its current
// group state (the certified public state of its head, the certificate that
// certifies it, a publication record for every forward-share package the
// state commits to, an optional fork record and recovery-key reference) and
// the device's own key share in its stored form. And that stored form: the
// canonical CBOR of an ActiveCertifiedStateRepr, held by PendingCertifiedState
// before it is committed and by StoredCertifiedStatePayload as kept in, or
// read back from, the local store.
//
// The stored form embeds the stored key share, whose party bytes are secret
// and in the clear: every buffer that holds it (the active state's payload,
// the representation, the pending and stored holders, the encoder's output)
// wipes itself, and nothing here prints or compares it other than in
// constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/id_codecs.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace pelu_types::types::stored_certified_state {
class StoredCertifiedStatePayload;
}

namespace pelu_types::types::certified_state {

struct PackageKeyCodec {
    void write(cbor::Writer& w, const PackageKey& key) const;
    cbor::ReadResult<PackageKey> read(cbor::Reader& r, cbor::as<PackageKey>) const;
    std::string expecting() const { return "struct PackageKey"; }
};
inline constexpr PackageKeyCodec package_key_codec{};

// What the device knows of one package of its committed state. The hash is
// stored as an array of 32 integers, not a byte string: stored states carry
// exactly that form. Unknown keys are skipped when read (the canonical
// comparison of the stored form refuses them afterwards).
struct PackagePublicationRecord {
    PackageKey package_key;
    crypto::ByteArray<32> package_hash{};
    // Whether the package is stored durably on this device; no rule here reads it.
    bool durably_stored_locally = false;

    bool operator==(const PackagePublicationRecord&) const = default;

    static constexpr auto cbor_record() {
        using cbor::field;
        using R = PackagePublicationRecord;
        return cbor::record("PackagePublicationRecord",
                            field("package_key", &R::package_key, package_key_codec),
                            field("package_hash", &R::package_hash, cbor::FixedByteListCodec<32>{}),
                            field("durably_stored_locally", &R::durably_stored_locally))
            .skip_unknown_keys();
    }
};

// A fork below one ancestor state; kept as given, no rule here reads it.
struct FatalForkState {
    StateId ancestor_state_id;
    std::vector<StateId> conflicting_child_state_ids;

    bool operator==(const FatalForkState&) const = default;

    static constexpr auto cbor_record() {
        using cbor::field;
        using F = FatalForkState;
        return cbor::record("FatalForkState", field("ancestor_state_id", &F::ancestor_state_id),
                            field("conflicting_child_state_ids", &F::conflicting_child_state_ids))
            .skip_unknown_keys();
    }
};

class ActiveCertifiedState {
  public:
    // The only way an active state comes into being (also when loaded back).
    // Checks, in order: the recovery-key reference, if any, is UTF-8 (it is
    // stored as a text string); the certificate validates; the state id of
    // child_public_state equals active_state_id and the certificate's child
    // id; the publication records name each certified package key exactly
    // once with its certified hash. newest_seen_state_id, the fork record,
    // the recovery-key reference, durably_stored_locally and the key-share
    // payload are kept as given. On failure everything passed in is
    // destroyed, the key-share payload wiped.
    static error::Result<ActiveCertifiedState> create(
        stored_keyshare::StoredKeySharePayload stored_keyshare_payload, StateId active_state_id,
        StateId newest_seen_state_id, ChildPublicState child_public_state,
        SuccessorCertificate successor_certificate,
        std::vector<PackagePublicationRecord> publication_records,
        std::optional<FatalForkState> fatal_fork_state,
        std::optional<std::string> recovery_key_reference);

    ActiveCertifiedState(ActiveCertifiedState&&) noexcept = default;
    ActiveCertifiedState& operator=(ActiveCertifiedState&&) noexcept = default;
    ActiveCertifiedState(const ActiveCertifiedState&) = delete;
    ActiveCertifiedState& operator=(const ActiveCertifiedState&) = delete;
    // A deep copy, the key-share payload included.
    ActiveCertifiedState clone() const;

    // The device's key share, read from the stored payload and proven to
    // belong to child_public_state (see
    // validate_stored_key_share_matches_child_public_state). The state is
    // left unchanged.
    error::Result<keyshare::KeyShare> load_key_share() const;

    // The stored form, written without any check. The state is left unchanged.
    error::Result<stored_certified_state::StoredCertifiedStatePayload> to_storage_payload() const;

    const stored_keyshare::StoredKeySharePayload& stored_keyshare_payload() const noexcept {
        return stored_keyshare_payload_;
    }
    const StateId& active_state_id() const noexcept { return active_state_id_; }
    const StateId& newest_seen_state_id() const noexcept { return newest_seen_state_id_; }
    const ChildPublicState& child_public_state() const noexcept { return child_public_state_; }
    const SuccessorCertificate& successor_certificate() const noexcept {
        return successor_certificate_;
    }
    // In the order given to create().
    const std::vector<PackagePublicationRecord>& publication_records() const noexcept {
        return publication_records_;
    }
    const std::optional<FatalForkState>& fatal_fork_state() const noexcept {
        return fatal_fork_state_;
    }
    const std::optional<std::string>& recovery_key_reference() const noexcept {
        return recovery_key_reference_;
    }

    // Field by field; the key-share payload in constant time.
    bool operator==(const ActiveCertifiedState&) const = default;

  private:
    ActiveCertifiedState(stored_keyshare::StoredKeySharePayload stored_keyshare_payload,
                         StateId active_state_id, StateId newest_seen_state_id,
                         ChildPublicState child_public_state,
                         SuccessorCertificate successor_certificate,
                         std::vector<PackagePublicationRecord> publication_records,
                         std::optional<FatalForkState> fatal_fork_state,
                         std::optional<std::string> recovery_key_reference);

    stored_keyshare::StoredKeySharePayload stored_keyshare_payload_;
    StateId active_state_id_;
    StateId newest_seen_state_id_;
    ChildPublicState child_public_state_;
    SuccessorCertificate successor_certificate_;
    std::vector<PackagePublicationRecord> publication_records_;
    std::optional<FatalForkState> fatal_fork_state_;
    std::optional<std::string> recovery_key_reference_;
};

}  // namespace pelu_types::types::certified_state

namespace pelu_types::types::stored_certified_state {

using certified_state::ActiveCertifiedState;

// The key share belongs to the state: the same roster in the state's order,
// threshold, chain code, (for a rank-0 share) a wallet chain code that opens
// the state's commitment, epoch, party count and ranked roster, and an owner
// who is a member. The first mismatch in that order is reported; its party
// is the share owner's key prefix.
error::Result<void> validate_stored_key_share_matches_child_public_state(
    const keyshare::KeyShare& share, const certified_state::ChildPublicState& state);

class StoredCertifiedStatePayload;

// An active state turned into its stored form, not yet committed to storage.
class PendingCertifiedState {
  public:
    // Consumes the state: it is destroyed (its key-share payload wiped)
    // whether or not encoding succeeds.
    static error::Result<PendingCertifiedState> from_active_state(ActiveCertifiedState state);

    PendingCertifiedState(PendingCertifiedState&&) noexcept = default;
    PendingCertifiedState& operator=(PendingCertifiedState&&) noexcept = default;

    // The same bytes, moved.
    StoredCertifiedStatePayload into_storage_payload() &&;

    crypto::ByteView bytes() const noexcept { return bytes_.view(); }
    void wipe() noexcept { bytes_.clear(); }

  private:
    explicit PendingCertifiedState(crypto::SecretBytes bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::SecretBytes bytes_;
};

// The stored form as kept in, or read back from, the local store.
class StoredCertifiedStatePayload {
  public:
    StoredCertifiedStatePayload() = default;
    // Wraps bytes read back from the local store; they are taken over unchanged.
    explicit StoredCertifiedStatePayload(crypto::SecretBytes bytes) noexcept
        : bytes_(std::move(bytes)) {}

    StoredCertifiedStatePayload(StoredCertifiedStatePayload&&) noexcept = default;
    StoredCertifiedStatePayload& operator=(StoredCertifiedStatePayload&&) noexcept = default;
    StoredCertifiedStatePayload clone() const {
        return StoredCertifiedStatePayload(bytes_.clone());
    }

    // The bytes, moved out unchanged, for the caller to write to the local store.
    crypto::SecretBytes into_local_storage_bytes() && { return std::move(bytes_); }

    // The active state these bytes describe. They must be exactly the
    // canonical form that to_storage_payload() writes; then every check of
    // ActiveCertifiedState::create runs again. The payload is left unchanged.
    error::Result<ActiveCertifiedState> load_active_state() const;

    crypto::ByteView bytes() const noexcept { return bytes_.view(); }
    void wipe() noexcept { bytes_.clear(); }

    bool operator==(const StoredCertifiedStatePayload& other) const noexcept {
        return bytes_.equals(other.bytes());
    }

  private:
    crypto::SecretBytes bytes_;
};

}  // namespace pelu_types::types::stored_certified_state
