/*
 * Encodes and decodes an auxiliary proof bundle and a recovery public data bundle, accepting one
 * byte form for a given bundle. The content checks are shared between the ways in and out:
 * create() refuses bad parts, encode() validates before it writes, and decode() tests the size,
 * reads through read_canonical() and validates the result. The last function builds on the
 * recovery decoder and also ties the bundle to the identity it was issued to.
 */
#include "pelu_types/types/capsule_bundles.hpp"

#include <string_view>
#include <utility>

#include "pelu_types/types/field_checks.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

using error::CryptoError;
using recovery_capability::RecoveryCapability;
using recovery_capability::RecoveryKeyKind;

// The field name tells an error which value was refused, while the label is the readable name
// inside decoding messages. The recovery pair below is used the same way.
constexpr std::string_view kAuxField = "ve_capsule_secp256k1_auxiliary_proof_bundle";
constexpr std::string_view kAuxLabel = "ve-capsule-secp256k1-v1 auxiliary proof bundle";
constexpr std::string_view kRecoveryField = "ve_capsule_secp256k1_recovery_public_data_bundle";
constexpr std::string_view kRecoveryLabel = "ve-capsule-secp256k1-v1 recovery public data bundle";
constexpr std::string_view kPublicKeyField = "recovery_capability.public_key_bytes";

// The limit is reported as the expected value and the real length as the one received: a cap of
// 100 and a length of 101 give "<= 100 bytes" and "101".
CryptoError too_large(std::string_view field, std::string message, std::size_t cap,
                      std::size_t length) {
    return internal::invalid(field, std::move(message), std::nullopt,
                             "<= " + std::to_string(cap) + " bytes", std::to_string(length));
}

// Reader failures and trailing bytes are reported as serialization errors through this helper; a
// readable but non-canonical encoding is reported as an invalid value instead.
CryptoError decode_failed(std::string_view label, std::string_view reason) {
    return CryptoError::serialization(
        error::SerializationDirection::Deserialize, "cbor",
        "failed to decode " + std::string(label) + ": " + std::string(reason));
}

// The shared middle of both decoders: one map read from the start of the
// bytes, nothing after it, and the writer giving back exactly these bytes.
// The bundles travel inside hashed records, so a second byte form of the
// same bundle must never be accepted.
template <class T, class C = cbor::default_codec_t<T>>
error::Result<T> read_canonical(crypto::ByteView bytes, std::string_view field,
                                std::string_view label, const C& codec = C{}) {
    cbor::Reader r(bytes);
    auto value = codec.read(r, cbor::as<T>{});
    if (!value) return std::unexpected(decode_failed(label, value.error().message));
    // The codec stops after one value. This test gives extra bytes a message of their own, before
    // the comparison below would refuse them as non-canonical.
    if (!r.at_end()) return std::unexpected(decode_failed(label, "trailing bytes"));
    // Writing the value again shows whether the input was the writer's own form. The CBOR integer
    // 5 is 05 in its shortest form; if the reader lets the longer 18 05 through, the rewritten
    // bytes are one shorter and the input is refused.
    auto again = cbor::cbor_to_vec(*value, codec);
    if (!again) return std::unexpected(std::move(again.error()));
    // The sizes must be compared first: std::equal takes its length from the first range and would
    // read past the end of a shorter input.
    if (again->size() != bytes.size() || !std::equal(again->begin(), again->end(), bytes.begin())) {
        return std::unexpected(internal::invalid(
            field, std::string(label) + " is not canonically encoded", std::nullopt,
            "canonical CBOR encoding", "non-canonical CBOR encoding"));
    }
    return std::move(*value);
}

// Shared by encode() and decode(), so an oversized bundle gives the same error in both directions.
CryptoError aux_too_large(std::size_t length) {
    return too_large(kAuxField, std::string(kAuxField) + " exceeds maximum supported size",
                     kMaxAuxiliaryProofBundleBytes, length);
}

// Passes on the length and not the bytes, so this bounds the size of the share and says nothing
// about whether it is a valid curve point.
error::Result<void> check_target_bytes(const crypto::Bytes& bytes) {
    return validate_nonempty_bounded_bytes("target_verifying_share_bytes", bytes.size(),
                                           kMaxTargetVerifyingShareBytes,
                                           "non-empty serialized verifying share");
}

}  // namespace

// ---- auxiliary proof bundle ------------------------------------------------------

error::Result<VeCapsuleSecp256k1V1AuxiliaryProofBundle>
VeCapsuleSecp256k1V1AuxiliaryProofBundle::create(crypto::Bytes target_verifying_share_bytes,
                                                 std::optional<crypto::ByteArray<32>> chain_code,
                                                 std::uint32_t group_epoch,
                                                 const crypto::ByteArray<32>& params_id) {
    // The share is the one part of variable length and the one tested here; the other three are
    // stored as given.
    if (auto ok = check_target_bytes(target_verifying_share_bytes); !ok)
        return std::unexpected(std::move(ok.error()));
    return VeCapsuleSecp256k1V1AuxiliaryProofBundle(
        Wire{std::move(target_verifying_share_bytes), chain_code, group_epoch, params_id});
}

// Repeats the check of create() because decode() builds its bundle straight from the wire record.
error::Result<void> VeCapsuleSecp256k1V1AuxiliaryProofBundle::validate() const {
    return check_target_bytes(w_.target_verifying_share_bytes);
}

error::Result<crypto::Bytes> VeCapsuleSecp256k1V1AuxiliaryProofBundle::encode() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    auto bytes = cbor::cbor_to_vec(w_);
    if (!bytes) return bytes;
    // A long share of high byte values writes past the decoder's cap; such
    // bytes would be refused by every reader, so they are never handed out.
    if (bytes->size() > kMaxAuxiliaryProofBundleBytes)
        return std::unexpected(aux_too_large(bytes->size()));
    return bytes;
}

error::Result<VeCapsuleSecp256k1V1AuxiliaryProofBundle>
VeCapsuleSecp256k1V1AuxiliaryProofBundle::decode(crypto::ByteView bytes) {
    // The size is tested before parsing, so an oversized input is refused without any decoding
    // work.
    if (bytes.size() > kMaxAuxiliaryProofBundleBytes) {
        return std::unexpected(aux_too_large(bytes.size()));
    }
    auto wire = read_canonical<Wire>(bytes, kAuxField, kAuxLabel);
    if (!wire) return std::unexpected(std::move(wire.error()));
    VeCapsuleSecp256k1V1AuxiliaryProofBundle bundle(std::move(*wire));
    if (auto ok = bundle.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return bundle;
}

// ---- recovery public data bundle -------------------------------------------------

error::Result<VeCapsuleSecp256k1V1RecoveryPublicDataBundle>
VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(RecoveryCapability capability) {
    // The capability's own error text becomes the message, so the cause is still visible under the
    // outer field name.
    if (auto ok = capability.validate(); !ok) {
        return std::unexpected(internal::invalid("recovery_capability", ok.error().to_string(),
                                                 std::nullopt, "valid recovery capability",
                                                 "invalid capability"));
    }
    const std::string party = hex_prefix(capability.participant_id());
    // The kind comes first: a mock capability is refused even when its key
    // happens to be a valid point.
    if (capability.recovery_key_kind() != RecoveryKeyKind::VeCapsuleSecp256k1V1) {
        return std::unexpected(internal::invalid(
            "recovery_key_kind",
            "ve-capsule recovery public data must carry the ve-capsule-secp256k1-v1 key kind",
            party,
            std::string(recovery_capability::wire_name(RecoveryKeyKind::VeCapsuleSecp256k1V1)),
            std::string(recovery_capability::debug_string(capability.recovery_key_kind()))));
    }
    // The decoded point is used for its success or failure and then dropped; the bundle keeps the
    // key bytes as they came.
    const auto& key = capability.public_key_bytes();
    if (auto point = recovery_capability::decode_secp256k1_compressed_point(kPublicKeyField, key);
        !point) {
        return std::unexpected(internal::invalid(
            kPublicKeyField,
            "ve-capsule recovery key is not a valid secp256k1 point: " + point.error().to_string(),
            party, "33-byte compressed non-identity secp256k1 SEC1 point",
            std::to_string(key.size()) + "-byte public_key_bytes"));
    }
    return VeCapsuleSecp256k1V1RecoveryPublicDataBundle(std::move(capability));
}

// Runs create() on a copy of the capability and drops the result. The rules thus live in one
// place, and one added to create() also applies to encode() and decode().
error::Result<void> VeCapsuleSecp256k1V1RecoveryPublicDataBundle::validate() const {
    auto again = create(capability_);
    if (!again) return std::unexpected(std::move(again.error()));
    return {};
}

error::Result<crypto::Bytes> VeCapsuleSecp256k1V1RecoveryPublicDataBundle::encode() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    return cbor::cbor_to_vec(*this);
}

error::Result<VeCapsuleSecp256k1V1RecoveryPublicDataBundle>
VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(crypto::ByteView bytes) {
    if (bytes.size() > kMaxRecoveryPublicDataBundleBytes) {
        return std::unexpected(too_large(
            kRecoveryField, "ve-capsule recovery public data bundle exceeds maximum supported size",
            kMaxRecoveryPublicDataBundleBytes, bytes.size()));
    }
    auto bundle = read_canonical<VeCapsuleSecp256k1V1RecoveryPublicDataBundle>(
        bytes, kRecoveryField, kRecoveryLabel);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    // cbor_read() builds the bundle without going through create(), so this call is what applies
    // the key kind and point rules to decoded input.
    if (auto ok = bundle->validate(); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*bundle);
}

// read_canonical() compares decoded input with what is written again, so a change to this form
// makes bytes written before it fail to decode.
void VeCapsuleSecp256k1V1RecoveryPublicDataBundle::cbor_write(
    cbor::Writer& w, const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& b) {
    w.put_map_head(1);
    w.put_text("capability");
    cbor::write(w, b.capability_);
}

cbor::ReadResult<VeCapsuleSecp256k1V1RecoveryPublicDataBundle>
VeCapsuleSecp256k1V1RecoveryPublicDataBundle::cbor_read(cbor::Reader& r) {
    static constexpr std::array<std::string_view, 1> names{"capability"};
    auto map = r.enter_map();
    if (!map) return std::unexpected(std::move(map.error()));
    std::optional<RecoveryCapability> capability;
    // The optional also serves as the marker for a key already seen: a second "capability" is
    // refused and does not replace the first. An empty map leaves it unset and ends in the
    // missing-field error after the loop.
    for (;;) {
        auto more = map->next(r);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // Unknown keys are refused first, so past this line the key must be "capability" and the
        // duplicate test needs no name comparison.
        if (*key != names[0]) return cbor::read_fail(cbor::text::unknown_field(*key, names));
        if (capability) return cbor::read_fail(cbor::text::duplicate_field(names[0]));
        auto value = cbor::read<RecoveryCapability>(r);
        if (!value) return std::unexpected(std::move(value.error()));
        capability.emplace(std::move(*value));
    }
    if (!capability) return cbor::read_fail(cbor::text::missing_field(names[0]));
    return VeCapsuleSecp256k1V1RecoveryPublicDataBundle(std::move(*capability));
}

error::Result<void> validate_ve_capsule_recovery_bundle(crypto::ByteView bytes,
                                                        const LogicalIdentityId& expected,
                                                        std::optional<std::string> party) {
    auto bundle = VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(bytes);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    // Decoding shows that the capability is well formed, not whom it was issued to. Without this
    // comparison a valid capability of another member would be accepted. The party argument labels
    // the error and plays no part in the decision.
    const LogicalIdentityId issued_to(bundle->capability().participant_id());
    if (issued_to != expected) {
        return std::unexpected(internal::invalid(
            "recovery_public_key",
            "ve-capsule recovery capability participant_id must match the child logical identity",
            std::move(party), expected.debug_string(), issued_to.debug_string()));
    }
    return {};
}

}  // namespace pelu_types::types::certified_state
