/*
 * Builds the members of a child group, each tying an auth key to its recovery data, and computes
 * the recovery key fingerprint and the enrollment binding hash. One table gives each package
 * construction its wire identifier and recovery key type; parsing, lookups and the enrollment hash
 * all read it. ChildParticipant::create is where a member is checked and filled, and decoding goes
 * through it as well, comparing the identity and fingerprint from the input with the derived ones
 * afterwards.
 */
#include "pelu_types/types/participants.hpp"

#include <algorithm>
#include <utility>

#include "crypto/debug_text.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/field_checks.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

// Both strings go into hashes, so editing one changes each fingerprint or enrollment binding
// computed with it.
constexpr std::string_view kRecoveryKeyLabel = "pelu/recovery-key/v1";
constexpr std::string_view kEnrollmentBindingTag = "pelu/reconfigure-group/enrollment-binding/v3";

struct ConstructionRow {
    PackageConstructionId id;
    std::string_view identifier;
    std::string_view recovery_key_type;
};
// Read in both directions: by id in row_of and by identifier in parse_package_construction_id. A
// new enumerator needs a row of its own, or row_of would answer with the first one.
constexpr ConstructionRow kConstructions[] = {
    {PackageConstructionId::NoneAllLiveV1, "none-all-live-v1", kSelfHeldRecoveryKeyType},
    {PackageConstructionId::VeCapsuleSecp256k1V1, "ve-capsule-secp256k1-v1",
     kVeCapsuleRecoveryKeyType},
    {PackageConstructionId::SplitPartialSecp256k1V1, "split-partial-secp256k1-v1",
     kSplitPartialRecoveryKeyType},
};

const ConstructionRow& row_of(PackageConstructionId id) noexcept {
    for (const auto& row : kConstructions)
        if (row.id == id) return row;
    return kConstructions[0];  // unreachable: every enumerator has a row
}

bool is_own_auth_key(const crypto::Bytes& recovery_public_key,
                     const crypto::ByteArray<33>& auth_key) {
    // The length test must come first: std::equal runs over the recovery key's length and would
    // read past the 33 bytes of auth_key if that key were longer.
    return recovery_public_key.size() == auth_key.size() &&
           std::equal(recovery_public_key.begin(), recovery_public_key.end(), auth_key.begin());
}

}  // namespace

std::string_view wire_name(MembershipKind kind) noexcept {
    return cbor::enum_wire_name(kind);
}

std::string_view wire_name(PackageConstructionId construction) noexcept {
    return row_of(construction).identifier;
}

std::string_view required_recovery_key_type(PackageConstructionId construction) noexcept {
    return row_of(construction).recovery_key_type;
}

error::Result<PackageConstructionId> parse_package_construction_id(std::string_view text) {
    // An exact, case-sensitive match, so "None-all-live-v1" is refused. The message shows the text
    // as debug_quoted renders it, while the last argument passes it on unchanged.
    for (const auto& row : kConstructions)
        if (row.identifier == text) return row.id;
    return std::unexpected(internal::invalid(
        "package_construction_id",
        "unsupported package construction identifier " + crypto::debug_quoted(text), std::nullopt,
        "known package construction identifier", std::string(text)));
}

error::Result<crypto::ByteArray<32>> recovery_key_fingerprint(
    std::string_view recovery_key_type, crypto::ByteView recovery_public_key) {
    crypto::WipingVector encoded;
    cbor::Writer w(encoded);
    // Type and key are hashed as a two-element CBOR array, whose framing keeps them apart: moving
    // a character from the end of the type to the front of the key gives a different encoding.
    w.put_array_head(2);
    w.put_text(recovery_key_type);
    w.put_byte_list(recovery_public_key);
    // The put calls are not checked one by one; a failure is looked up once, before anything is
    // hashed.
    if (w.failure()) return std::unexpected(error::CryptoError::from_cbor_writer(*w.failure()));
    return domain_hash(kRecoveryKeyLabel, crypto::ByteView(encoded.data(), encoded.size()));
}

// Hashes six parts in a fixed order: parent state, auth key, identifier, key type, recovery data,
// rank. Identifier and type come from the same table row, so a caller cannot pair one construction
// with another's type. Reordering the parts changes the hash.
crypto::ByteArray<32> certified_enrollment_binding_hash(const StateId& parent_state_id,
                                                        const crypto::ByteArray<33>& auth_key,
                                                        PackageConstructionId construction,
                                                        crypto::ByteView recovery_public_data,
                                                        std::uint8_t rank) {
    const auto& row = row_of(construction);
    // The hash takes byte views, so the rank needs an address; as a single byte, rank 2 enters as
    // 0x02.
    const std::uint8_t rank_byte[1] = {rank};
    auto text = [](std::string_view s) {
        return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    return ve_capsule_transcript::tagged_len_prefixed_hash(
        kEnrollmentBindingTag,
        {crypto::ByteView(parent_state_id.bytes()), crypto::ByteView(auth_key),
         text(row.identifier), text(row.recovery_key_type), recovery_public_data,
         crypto::ByteView(rank_byte, 1)});
}

error::Result<ChildParticipant> ChildParticipant::create(
    const crypto::ByteArray<33>& auth_key, std::string recovery_key_type,
    crypto::Bytes recovery_public_key, std::uint8_t rank, MembershipKind membership_kind,
    std::optional<crypto::ByteArray<32>> enrollment_binding_hash) {
    // The auth key is checked before anything else because the identity and the party text of the
    // later errors are derived from it.
    if (auto ok = validate_auth_key("auth_key", auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto logical_identity_id = LogicalIdentityId::derive(auth_key);
    const std::string party = hex_prefix(auth_key);

    if (recovery_key_type.empty()) {
        return std::unexpected(internal::invalid("recovery_key_type",
                                                 "recovery_key_type must not be empty", party,
                                                 "non-empty recovery key type", "empty"));
    }
    if (recovery_public_key.empty()) {
        return std::unexpected(internal::invalid("recovery_public_key",
                                                 "recovery_public_key must not be empty", party,
                                                 "non-empty recovery public key", "empty"));
    }

    auto self_held_marker = [&](std::string_view who) -> error::Result<void> {
        if (is_own_auth_key(recovery_public_key, auth_key)) return {};
        return std::unexpected(internal::invalid(
            "recovery_public_key",
            std::string(who) + " must carry the self-held marker (their own auth key)", party,
            "recovery_public_key == auth_key",
            std::to_string(recovery_public_key.size()) + " bytes"));
    };
    auto capsule_bundle = [&]() -> error::Result<void> {
        return validate_ve_capsule_recovery_bundle(recovery_public_key, logical_identity_id, party);
    };
    error::Result<void> data_ok{};
    // The type decides what recovery_public_key must hold. Self-held members carry their own auth
    // key and capsule members a bundle, whatever their membership kind; for split-partial the kind
    // decides, so New needs a bundle and Preserved the marker.
    if (recovery_key_type == kSelfHeldRecoveryKeyType) {
        data_ok = self_held_marker("package-free all-live members");
    } else if (recovery_key_type == kVeCapsuleRecoveryKeyType) {
        data_ok = capsule_bundle();
    } else if (recovery_key_type == kSplitPartialRecoveryKeyType) {
        data_ok = membership_kind == MembershipKind::New
                      ? capsule_bundle()
                      : self_held_marker("split-partial preserved members");
    } else {
        // Names only the capsule type although three are known: peers match
        // this text as it stands.
        data_ok = std::unexpected(
            internal::invalid("recovery_key_type", "unsupported recovery_key_type", party,
                              std::string(kVeCapsuleRecoveryKeyType), recovery_key_type));
    }
    if (!data_ok) return std::unexpected(std::move(data_ok.error()));

    // This test and the next make the hash present exactly when the member is New; neither
    // mismatched combination gets through.
    if (membership_kind == MembershipKind::Preserved && enrollment_binding_hash) {
        return std::unexpected(internal::invalid(
            "enrollment_binding_hash", "preserved identities must not carry enrollment binding",
            party, "None", "Some(hash)"));
    }
    if (membership_kind == MembershipKind::New && !enrollment_binding_hash) {
        return std::unexpected(internal::invalid(
            "enrollment_binding_hash", "new identities must carry reviewed enrollment binding",
            party, "Some(hash)", "None"));
    }

    // Computed before recovery_key_type and recovery_public_key are moved into p, as the moves
    // would leave nothing reliable to hash.
    auto fingerprint =
        certified_state::recovery_key_fingerprint(recovery_key_type, recovery_public_key);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));

    ChildParticipant p;
    p.logical_identity_id_ = logical_identity_id;
    p.auth_key_ = auth_key;
    p.recovery_key_type_ = std::move(recovery_key_type);
    p.recovery_public_key_ = std::move(recovery_public_key);
    p.recovery_key_fingerprint_ = *fingerprint;
    p.rank_ = rank;
    p.membership_kind_ = membership_kind;
    p.enrollment_binding_hash_ = enrollment_binding_hash;
    return p;
}

ChildParticipantRepr ChildParticipant::to_repr() const {
    // Filled by position, so the order must follow the fields of ChildParticipantRepr.
    return ChildParticipantRepr{
        logical_identity_id_.bytes(), auth_key_, recovery_key_type_, recovery_public_key_,
        recovery_key_fingerprint_,    rank_,     membership_kind_,   enrollment_binding_hash_};
}

void ChildParticipant::cbor_write(cbor::Writer& w, const ChildParticipant& p) {
    cbor::write(w, p.to_repr());
}

cbor::ReadResult<ChildParticipant> ChildParticipant::cbor_read(cbor::Reader& r) {
    auto repr = cbor::read<ChildParticipantRepr>(r);
    if (!repr) return std::unexpected(std::move(repr.error()));
    // The stated identity and fingerprint are left out of this call and stay in repr for the
    // comparisons below; only the two moved fields are no longer usable.
    auto p = create(repr->auth_key, std::move(repr->recovery_key_type),
                    std::move(repr->recovery_public_key), repr->rank, repr->membership_kind,
                    repr->enrollment_binding_hash);
    if (!p) return std::unexpected(cbor::ReadError::from(p.error()));
    // The identity and the fingerprint are derived, never taken on trust: a
    // member whose stated identity is not its key's would name someone else.
    if (p->logical_identity_id_.bytes() != repr->logical_identity_id)
        return cbor::read_fail("child participant logical_identity_id does not match auth_key");
    if (p->recovery_key_fingerprint_ != repr->recovery_key_fingerprint)
        return cbor::read_fail(
            "child participant recovery_key_fingerprint does not match recovery key");
    return std::move(*p);
}

}  // namespace pelu_types::types::certified_state
