// The signed record by which a member publishes its recovery public key: whose
// key it is, its kind and capsule parameters, the key bytes, the P-256 key that
// vouches for it with its signature, and the activation state and epoch it
// belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::recovery_capability {

// The error of this module. Its texts are quoted by the certified-state
// records, so they are part of the behaviour.
class VeError {
  public:
    struct InvalidField {
        std::string field;
        std::string reason;
        bool operator==(const InvalidField&) const = default;
    };
    struct Serialization {
        std::string message;
        bool operator==(const Serialization&) const = default;
    };
    struct Verification {
        std::string operation;
        std::string detail;
        bool operator==(const Verification&) const = default;
    };
    using Kind = std::variant<InvalidField, Serialization, Verification>;

    explicit VeError(Kind kind) : kind_(std::move(kind)) {}
    static VeError invalid_field(std::string_view field, std::string_view reason) {
        return VeError(InvalidField{std::string(field), std::string(reason)});
    }

    const Kind& kind() const noexcept { return kind_; }
    // "invalid {field}: {reason}", "serialization failed: {message}" or
    // "verification failed ({operation}): {detail}".
    std::string to_string() const;
    bool operator==(const VeError&) const = default;

  private:
    Kind kind_;
};

enum class RecoveryKeyKind { VeCapsuleSecp256k1V1, Mock };

constexpr auto cbor_enum_variants(RecoveryKeyKind) {
    return std::array{cbor::EnumVariant<RecoveryKeyKind>{RecoveryKeyKind::VeCapsuleSecp256k1V1,
                                                         "ve-capsule-secp256k1-v1"},
                      cbor::EnumVariant<RecoveryKeyKind>{RecoveryKeyKind::Mock, "mock"}};
}

// "ve-capsule-secp256k1-v1" or "mock": the text written in the record.
std::string_view wire_name(RecoveryKeyKind kind) noexcept;
// "VeCapsuleSecp256k1V1" or "Mock".
std::string_view debug_string(RecoveryKeyKind kind) noexcept;

inline constexpr std::size_t kMaxPublicKeyBytes = 65536;
inline constexpr std::size_t kMaxProvenanceKeyIdBytes = 256;
inline constexpr std::size_t kMaxProvenanceSignatureBytes = 256;
inline constexpr std::string_view kProvenanceDomain = "pelu.recovery-key.provenance.v1";

// Everything the provenance key signs: the capability without its signature.
struct ProvenanceInputs {
    crypto::ByteArray<32> participant_id{};
    std::uint64_t epoch = 0;
    RecoveryKeyKind recovery_key_kind = RecoveryKeyKind::VeCapsuleSecp256k1V1;
    crypto::ByteArray<32> params_hash{};
    crypto::Bytes public_key_bytes;
    crypto::Bytes provenance_key_id;
    crypto::ByteArray<32> activation_state_digest{};
};

class RecoveryCapability {
  public:
    // Checks, in order: participant_id not all zero, epoch >= 1, params_hash
    // not all zero, public_key_bytes 1..65536 bytes, provenance_key_id and
    // provenance_signature 1..256 bytes each, activation_state_digest not all
    // zero. The point form of the key is not examined here.
    static std::expected<RecoveryCapability, VeError> create(
        const crypto::ByteArray<32>& participant_id, std::uint64_t epoch,
        RecoveryKeyKind recovery_key_kind, const crypto::ByteArray<32>& params_hash,
        crypto::Bytes public_key_bytes, crypto::Bytes provenance_key_id,
        crypto::Bytes provenance_signature, const crypto::ByteArray<32>& activation_state_digest);

    // The rules of create once more.
    std::expected<void, VeError> validate() const;

    // Checks that the capability belongs to the member with this auth key
    // (participant_id is its logical identity), that it names that auth key
    // as its provenance key, and that its provenance signature verifies
    // under it.
    std::expected<void, error::CryptoError> verify_provenance_signature(
        const crypto::ByteArray<33>& auth_key) const;

    ProvenanceInputs provenance_inputs() const;

    const crypto::ByteArray<32>& participant_id() const noexcept { return participant_id_; }
    std::uint64_t epoch() const noexcept { return epoch_; }
    RecoveryKeyKind recovery_key_kind() const noexcept { return recovery_key_kind_; }
    const crypto::ByteArray<32>& params_hash() const noexcept { return params_hash_; }
    const crypto::Bytes& public_key_bytes() const noexcept { return public_key_bytes_; }
    const crypto::Bytes& provenance_key_id() const noexcept { return provenance_key_id_; }
    const crypto::Bytes& provenance_signature() const noexcept { return provenance_signature_; }
    const crypto::ByteArray<32>& activation_state_digest() const noexcept {
        return activation_state_digest_;
    }

    bool operator==(const RecoveryCapability&) const = default;

    // The record's CBOR form: a map of the eight fields in declaration order
    // (32-byte values as byte strings, byte values as integer arrays). The
    // reader rebuilds the capability through create(); its error text becomes
    // the reader's.
    static void cbor_write(cbor::Writer& w, const RecoveryCapability& c);
    static cbor::ReadResult<RecoveryCapability> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct RecoveryCapabilityWire";

  private:
    RecoveryCapability() = default;

    crypto::ByteArray<32> participant_id_{};
    std::uint64_t epoch_ = 0;
    RecoveryKeyKind recovery_key_kind_ = RecoveryKeyKind::VeCapsuleSecp256k1V1;
    crypto::ByteArray<32> params_hash_{};
    crypto::Bytes public_key_bytes_;
    crypto::Bytes provenance_key_id_;
    crypto::Bytes provenance_signature_;
    crypto::ByteArray<32> activation_state_digest_{};
};

// The signed statement: the provenance inputs and a version, always 1.
struct RecoveryCapabilityProvenanceStatement {
    std::uint16_t version = 1;
    ProvenanceInputs inputs;

    // A definite map of 8 entries, keys in this order: "version",
    // "participant_id", "epoch", "recovery_key_kind", "params_hash",
    // "public_key_bytes", "provenance_key_id", "activation_state_digest".
    crypto::Bytes canonical_cbor() const;
};

// The capability rules without the signature's, then the statement.
std::expected<RecoveryCapabilityProvenanceStatement, VeError>
recovery_capability_provenance_statement(const ProvenanceInputs& inputs);

// The bytes the provenance key signs (77 + len(B) for a statement body B):
// "pelu/p256-canonical-message/v1", 31 as u64 BE, the provenance domain,
// len(B) as u64 BE, B.
std::expected<crypto::Bytes, VeError> recovery_capability_provenance_signing_message(
    const ProvenanceInputs& inputs);

// Refuses 32 zero bytes: an all-zero digest binds nothing.
std::expected<void, VeError> validate_digest(std::string_view field,
                                             const crypto::ByteArray<32>& digest);

// Exactly 33 bytes, prefix 0x02 or 0x03, an x on the curve, not the identity.
std::expected<crypto::secp256k1::Point, VeError> decode_secp256k1_compressed_point(
    std::string_view field, crypto::ByteView bytes);

}  // namespace pelu_types::recovery_capability
