// The two small records of the ve-capsule package construction that travel as
// opaque byte strings inside other records: a member's recovery public data
// (its recovery capability) and the auxiliary proof data of a forward-share
// package. Each decodes only its own canonical bytes, so a bundle has exactly
// one byte form and the hashes taken over it agree on every device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_types::types::certified_state {

inline constexpr std::size_t kMaxAuxiliaryProofBundleBytes = 1024;
inline constexpr std::size_t kMaxRecoveryPublicDataBundleBytes = 65536;
inline constexpr std::size_t kMaxTargetVerifyingShareBytes = 512;

// What a "ve-capsule-secp256k1-v1" forward-share package carries besides its
// capsules: the target's serialized verifying share, the child's chain code
// (when it has one), the child's epoch and the capsule parameter-set id.
class VeCapsuleSecp256k1V1AuxiliaryProofBundle {
  public:
    // The bundle's CBOR form: keys in field order, the chain code left out
    // when absent, the verifying share as an array of byte values.
    struct Wire {
        crypto::Bytes target_verifying_share_bytes;
        std::optional<crypto::ByteArray<32>> chain_code;
        std::uint32_t group_epoch = 0;
        crypto::ByteArray<32> params_id{};

        bool operator==(const Wire&) const = default;

        static constexpr auto cbor_record() {
            using cbor::field;
            return cbor::record("VeCapsuleSecp256k1V1AuxiliaryProofBundle",
                                field("target_verifying_share_bytes",
                                      &Wire::target_verifying_share_bytes, cbor::byte_list),
                                field("chain_code", &Wire::chain_code, cbor::byte_array_32),
                                field("group_epoch", &Wire::group_epoch),
                                field("params_id", &Wire::params_id, cbor::byte_array_32));
        }
    };

    // The verifying share must be 1 to 512 bytes; nothing else is checked.
    static error::Result<VeCapsuleSecp256k1V1AuxiliaryProofBundle> create(
        crypto::Bytes target_verifying_share_bytes, std::optional<crypto::ByteArray<32>> chain_code,
        std::uint32_t group_epoch, const crypto::ByteArray<32>& params_id);

    error::Result<void> validate() const;
    // validate(), then the canonical CBOR bytes; bytes longer than decode()
    // accepts are refused with decode()'s size error.
    error::Result<crypto::Bytes> encode() const;
    // At most 1024 bytes, exactly one map and nothing after it, byte for byte
    // the writer's form, and a valid bundle.
    static error::Result<VeCapsuleSecp256k1V1AuxiliaryProofBundle> decode(crypto::ByteView bytes);

    const crypto::Bytes& target_verifying_share_bytes() const noexcept {
        return w_.target_verifying_share_bytes;
    }
    const std::optional<crypto::ByteArray<32>>& chain_code() const noexcept {
        return w_.chain_code;
    }
    std::uint32_t group_epoch() const noexcept { return w_.group_epoch; }
    const crypto::ByteArray<32>& params_id() const noexcept { return w_.params_id; }

    bool operator==(const VeCapsuleSecp256k1V1AuxiliaryProofBundle&) const = default;

  private:
    explicit VeCapsuleSecp256k1V1AuxiliaryProofBundle(Wire w) : w_(std::move(w)) {}
    Wire w_;
};

// The recovery public data of a member whose recovery key is a ve-capsule key
// on secp256k1: one recovery capability of the capsule kind whose public key
// is a compressed, non-identity secp256k1 point. Its encoding is the member's
// recovery_public_key.
class VeCapsuleSecp256k1V1RecoveryPublicDataBundle {
  public:
    static error::Result<VeCapsuleSecp256k1V1RecoveryPublicDataBundle> create(
        recovery_capability::RecoveryCapability capability);

    error::Result<void> validate() const;
    // validate(), then the CBOR map {"capability": <capability map>}.
    error::Result<crypto::Bytes> encode() const;
    // At most 65536 bytes, exactly one map and nothing after it, byte for byte
    // the writer's form, and a valid bundle.
    static error::Result<VeCapsuleSecp256k1V1RecoveryPublicDataBundle> decode(
        crypto::ByteView bytes);

    const recovery_capability::RecoveryCapability& capability() const noexcept {
        return capability_;
    }

    bool operator==(const VeCapsuleSecp256k1V1RecoveryPublicDataBundle&) const = default;

    static void cbor_write(cbor::Writer& w, const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& b);
    // Reads the map without judging the capability's kind or key (decode
    // does that after the canonical comparison).
    static cbor::ReadResult<VeCapsuleSecp256k1V1RecoveryPublicDataBundle> cbor_read(
        cbor::Reader& r);
    static constexpr std::string_view cbor_expecting =
        "struct VeCapsuleSecp256k1V1RecoveryPublicDataBundle";

  private:
    explicit VeCapsuleSecp256k1V1RecoveryPublicDataBundle(recovery_capability::RecoveryCapability c)
        : capability_(std::move(c)) {}
    recovery_capability::RecoveryCapability capability_;
};

// Decodes a member's recovery public data and checks that its capability was
// issued to `expected` (the member's logical identity). `party` names the
// member in the identity-mismatch error only; decoding errors come back as
// decode() gives them.
error::Result<void> validate_ve_capsule_recovery_bundle(
    crypto::ByteView bytes, const LogicalIdentityId& expected,
    std::optional<std::string> party = std::nullopt);

}  // namespace pelu_types::types::certified_state
