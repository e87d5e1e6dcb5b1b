// The certified public state of a device group at one head, and the two
// records it embeds (the founding context and the package-manifest entry).
// Every member hashes and signs a state's canonical CBOR, so create() refuses
// every malformed roster and brings every list into one order: members that
// build the same state get the same bytes and the same StateId.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/id_codecs.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_types::types::certified_state {

inline constexpr std::string_view kGroupStateLabel = "pelu/group-state/v1";
// The readers of id lists refuse more than this many ids, so no state may
// hold more retired or tombstoned identities.
inline constexpr std::size_t kMaxLogicalIdList = 64;

// The founders that were live when the group was founded, and the commitment
// to the founding key-generation transcript. Present only on a founding state.
class FoundingContextV1 {
  public:
    // 1 to 10 valid P-256 auth keys, stored ascending and unique.
    static error::Result<FoundingContextV1> create(
        std::vector<crypto::ByteArray<33>> founding_live_set,
        const crypto::ByteArray<32>& certeq_transcript_hash);

    const std::vector<crypto::ByteArray<33>>& founding_live_set() const noexcept {
        return founding_live_set_;
    }
    const crypto::ByteArray<32>& certeq_transcript_hash() const noexcept {
        return certeq_transcript_hash_;
    }

    bool operator==(const FoundingContextV1&) const = default;

    // {"founding_live_set", "certeq_transcript_hash"}; the reader refuses a
    // live set that is not already in ascending order.
    static void cbor_write(cbor::Writer& w, const FoundingContextV1& c);
    static cbor::ReadResult<FoundingContextV1> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct FoundingContextV1Wire";

  private:
    FoundingContextV1() = default;
    std::vector<crypto::ByteArray<33>> founding_live_set_;
    crypto::ByteArray<32> certeq_transcript_hash_{};
};

// One entry of a state's package manifest: which member a forward-share
// package is for, the recovery key it targets, who contributed to it and its
// hash.
class ChildSharePackageEntry {
  public:
    // The contributors must be 1 to 10 valid P-256 auth keys; they are stored
    // ascending and unique.
    static error::Result<ChildSharePackageEntry> create(
        const LogicalIdentityId& logical_identity_id,
        const crypto::ByteArray<32>& target_recovery_key_fingerprint,
        std::vector<crypto::ByteArray<33>> contributor_set,
        const crypto::ByteArray<32>& package_hash);

    const LogicalIdentityId& logical_identity_id() const noexcept { return logical_identity_id_; }
    const crypto::ByteArray<32>& target_recovery_key_fingerprint() const noexcept {
        return target_recovery_key_fingerprint_;
    }
    const std::vector<crypto::ByteArray<33>>& contributor_set() const noexcept {
        return contributor_set_;
    }
    const crypto::ByteArray<32>& package_hash() const noexcept { return package_hash_; }

    bool operator==(const ChildSharePackageEntry&) const = default;

    static void cbor_write(cbor::Writer& w, const ChildSharePackageEntry& e);
    static cbor::ReadResult<ChildSharePackageEntry> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct ChildSharePackageEntryRepr";

  private:
    ChildSharePackageEntry() = default;
    LogicalIdentityId logical_identity_id_;
    crypto::ByteArray<32> target_recovery_key_fingerprint_{};
    std::vector<crypto::ByteArray<33>> contributor_set_;
    crypto::ByteArray<32> package_hash_{};
};

// Members share no key material behind their recovery keys, however the keys
// are wrapped: for a capsule key, the point inside the recovery bundle counts.
error::Result<void> validate_distinct_recovery_key_material(
    PackageConstructionId construction, std::span<const ChildParticipant> participants);

class ChildPublicState {
  public:
    // The only way a state comes into being. Lists are taken over and stored
    // in ascending order; the founding context and the wallet commitments are
    // absent on the result (see with_founding_context_field and
    // with_wallet_commitments).
    static error::Result<ChildPublicState> create(
        const StateId& parent_state_id, std::uint16_t threshold,
        std::optional<crypto::ByteArray<32>> chain_code, std::uint32_t group_epoch,
        std::string package_construction_id, std::string protocol_family,
        std::vector<std::string> required_capabilities, std::vector<ChildParticipant> participants,
        std::vector<LogicalIdentityId> retired_logical_ids,
        std::vector<LogicalIdentityId> tombstoned_logical_ids, crypto::Bytes public_key_package,
        std::vector<ChildSharePackageEntry> package_entries);

    // Runs create() again on a copy of the fields and insists that it gives
    // back this very state.
    error::Result<void> validate() const;

    // SHA-256 of "pelu/group-state/v1" and the state's CBOR. It covers every
    // field, so take it only once the founding context and wallet
    // commitments are set.
    error::Result<StateId> state_id() const;

    error::Result<PackageConstructionId> package_construction() const;

    // Replaces the founding context; checks nothing.
    ChildPublicState with_founding_context_field(
        std::optional<FoundingContextV1> founding_context) &&;
    // Sets both wallet commitments, or clears both. They come only as a
    // checked pair, so a state can never carry a seed commitment that its
    // own reader would refuse.
    ChildPublicState with_wallet_commitments(
        std::optional<wallet_chain_code::WalletCommitments> commitments) &&;

    const StateId& parent_state_id() const noexcept { return parent_state_id_; }
    std::uint16_t threshold() const noexcept { return threshold_; }
    const std::optional<crypto::ByteArray<32>>& chain_code() const noexcept { return chain_code_; }
    const std::optional<FoundingContextV1>& founding_context() const noexcept {
        return founding_context_;
    }
    const std::optional<crypto::ByteArray<32>>& wallet_cc_commitment() const noexcept {
        return wallet_cc_commitment_;
    }
    const std::optional<crypto::ByteArray<33>>& wallet_seed_commitment() const noexcept {
        return wallet_seed_commitment_;
    }
    std::uint32_t group_epoch() const noexcept { return group_epoch_; }
    const std::string& package_construction_id() const noexcept { return package_construction_id_; }
    const std::string& protocol_family() const noexcept { return protocol_family_; }
    const std::vector<std::string>& required_capabilities() const noexcept {
        return required_capabilities_;
    }
    const std::vector<ChildParticipant>& participants() const noexcept { return participants_; }
    const std::vector<LogicalIdentityId>& retired_logical_ids() const noexcept {
        return retired_logical_ids_;
    }
    const std::vector<LogicalIdentityId>& tombstoned_logical_ids() const noexcept {
        return tombstoned_logical_ids_;
    }
    const crypto::Bytes& public_key_package() const noexcept { return public_key_package_; }
    const std::vector<ChildSharePackageEntry>& package_entries() const noexcept {
        return package_entries_;
    }

    // Field by field over all fifteen fields, lists in order.
    bool operator==(const ChildPublicState&) const = default;

    // A map of 11 to 15 entries in field order, absent optionals left out.
    // The reader accepts the keys in any order, rebuilds the state through
    // create() and refuses it when the rebuilt state differs from what was
    // read.
    static void cbor_write(cbor::Writer& w, const ChildPublicState& s);
    static cbor::ReadResult<ChildPublicState> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct ChildPublicStateWire";

  private:
    friend struct ChildPublicStateTestAccess;  // tests build states create() would refuse
    ChildPublicState() = default;

    StateId parent_state_id_;
    std::uint16_t threshold_ = 0;
    std::optional<crypto::ByteArray<32>> chain_code_;
    std::optional<FoundingContextV1> founding_context_;
    std::optional<crypto::ByteArray<32>> wallet_cc_commitment_;
    std::optional<crypto::ByteArray<33>> wallet_seed_commitment_;
    std::uint32_t group_epoch_ = 0;
    std::string package_construction_id_;
    std::string protocol_family_;
    std::vector<std::string> required_capabilities_;
    std::vector<ChildParticipant> participants_;
    std::vector<LogicalIdentityId> retired_logical_ids_;
    std::vector<LogicalIdentityId> tombstoned_logical_ids_;
    crypto::Bytes public_key_package_;
    std::vector<ChildSharePackageEntry> package_entries_;
};

}  // namespace pelu_types::types::certified_state
