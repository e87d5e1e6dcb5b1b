// A member of a certified state (ChildParticipant), the ways a state carries
// forward shares (PackageConstructionId) and the hashes that pin a member's
// recovery key and its admission to the state it joins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_types::types::certified_state {

// Whether a member carries over from the parent state or joins with this one.
enum class MembershipKind { Preserved, New };

constexpr auto cbor_enum_variants(MembershipKind) {
    return std::array{cbor::EnumVariant<MembershipKind>{MembershipKind::Preserved, "preserved"},
                      cbor::EnumVariant<MembershipKind>{MembershipKind::New, "new"}};
}
// "preserved" or "new".
std::string_view wire_name(MembershipKind kind) noexcept;

// How a state packages forward shares for its members; each construction
// fixes the recovery-key type every member of the state must hold.
enum class PackageConstructionId { NoneAllLiveV1, VeCapsuleSecp256k1V1, SplitPartialSecp256k1V1 };

inline constexpr std::string_view kSelfHeldRecoveryKeyType = "none-all-live-self-held-v1";
inline constexpr std::string_view kVeCapsuleRecoveryKeyType = "ve-capsule-secp256k1-recovery-v1";
inline constexpr std::string_view kSplitPartialRecoveryKeyType =
    "split-partial-secp256k1-recovery-v1";

// "none-all-live-v1", "ve-capsule-secp256k1-v1" or "split-partial-secp256k1-v1".
std::string_view wire_name(PackageConstructionId construction) noexcept;
// The recovery-key type every member of a state with this construction has.
std::string_view required_recovery_key_type(PackageConstructionId construction) noexcept;
// Exact byte match against the three identifiers: no trimming, no case folding.
error::Result<PackageConstructionId> parse_package_construction_id(std::string_view text);

// SHA-256 of "pelu/recovery-key/v1" and the CBOR array [type, key as a byte list].
error::Result<crypto::ByteArray<32>> recovery_key_fingerprint(std::string_view recovery_key_type,
                                                              crypto::ByteView recovery_public_key);

// The hash that ties a newly admitted member to the state it joins: the tagged
// length-prefixed hash under "pelu/reconfigure-group/enrollment-binding/v3" of
// the parent state id, the auth key, the construction's identifier, its
// required recovery-key type, the recovery public data and the rank byte.
crypto::ByteArray<32> certified_enrollment_binding_hash(const StateId& parent_state_id,
                                                        const crypto::ByteArray<33>& auth_key,
                                                        PackageConstructionId construction,
                                                        crypto::ByteView recovery_public_data,
                                                        std::uint8_t rank);

// The participant as it is read, before it is rebuilt through create().
struct ChildParticipantRepr {
    crypto::ByteArray<32> logical_identity_id{};
    crypto::ByteArray<33> auth_key{};
    std::string recovery_key_type;
    crypto::Bytes recovery_public_key;
    crypto::ByteArray<32> recovery_key_fingerprint{};
    std::uint8_t rank = 0;
    MembershipKind membership_kind = MembershipKind::Preserved;
    std::optional<crypto::ByteArray<32>> enrollment_binding_hash;

    static constexpr auto cbor_record() {
        using cbor::field;
        using R = ChildParticipantRepr;
        return cbor::record(
            "ChildParticipantRepr",
            field("logical_identity_id", &R::logical_identity_id, cbor::byte_array_32),
            field("auth_key", &R::auth_key, cbor::byte_array_33),
            field("recovery_key_type", &R::recovery_key_type),
            field("recovery_public_key", &R::recovery_public_key, cbor::byte_list),
            field("recovery_key_fingerprint", &R::recovery_key_fingerprint, cbor::byte_array_32),
            field("rank", &R::rank), field("membership_kind", &R::membership_kind),
            field("enrollment_binding_hash", &R::enrollment_binding_hash, cbor::byte_array_32));
    }
};

// One member of a certified state. Made only by create(), which checks the
// auth key, derives the identity and the recovery-key fingerprint, checks the
// recovery data against its type and the enrollment binding against the
// membership kind.
class ChildParticipant {
  public:
    static error::Result<ChildParticipant> create(
        const crypto::ByteArray<33>& auth_key, std::string recovery_key_type,
        crypto::Bytes recovery_public_key, std::uint8_t rank, MembershipKind membership_kind,
        std::optional<crypto::ByteArray<32>> enrollment_binding_hash);

    const LogicalIdentityId& logical_identity_id() const noexcept { return logical_identity_id_; }
    const crypto::ByteArray<33>& auth_key() const noexcept { return auth_key_; }
    const std::string& recovery_key_type() const noexcept { return recovery_key_type_; }
    const crypto::Bytes& recovery_public_key() const noexcept { return recovery_public_key_; }
    const crypto::ByteArray<32>& recovery_key_fingerprint() const noexcept {
        return recovery_key_fingerprint_;
    }
    std::uint8_t rank() const noexcept { return rank_; }
    MembershipKind membership_kind() const noexcept { return membership_kind_; }
    const std::optional<crypto::ByteArray<32>>& enrollment_binding_hash() const noexcept {
        return enrollment_binding_hash_;
    }

    bool operator==(const ChildParticipant&) const = default;

    // A map of 7 entries, or 8 with the enrollment binding last. The reader
    // rebuilds the member and refuses an identity or fingerprint that does
    // not derive from the keys read.
    static void cbor_write(cbor::Writer& w, const ChildParticipant& p);
    static cbor::ReadResult<ChildParticipant> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct ChildParticipantRepr";

    ChildParticipantRepr to_repr() const;

  private:
    ChildParticipant() = default;

    LogicalIdentityId logical_identity_id_;
    crypto::ByteArray<33> auth_key_{};
    std::string recovery_key_type_;
    crypto::Bytes recovery_public_key_;
    crypto::ByteArray<32> recovery_key_fingerprint_{};
    std::uint8_t rank_ = 0;
    MembershipKind membership_kind_ = MembershipKind::Preserved;
    std::optional<crypto::ByteArray<32>> enrollment_binding_hash_;
};

}  // namespace pelu_types::types::certified_state
