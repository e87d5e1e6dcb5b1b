/*
 * Decides which package construction a new member's recovery public data supports. The raw bytes
 * are decoded into a bundle, then bytes and bundle go together through the enrollment checks, and
 * only if these pass is the identifier returned. The checks run in a fixed order and stop at the
 * first failure: participant creation, parameter hash, key length, key decoding, provenance
 * signature.
 */
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"

#include <optional>
#include <string>

#include "pelu_types/types/identifiers.hpp"
#include "ve_capsule/capsule.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

namespace cs = pelu_types::types::certified_state;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;

}  // namespace

Result<PackageConstructionId> package_construction_for_recovery_public_data(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data) {
    // The decoder's own error is dropped here; callers get a validation error that carries the
    // auth key's hex prefix instead.
    auto bundle = VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(recovery_public_data);
    if (!bundle) {
        return std::unexpected(CryptoError::validation(
            "recovery_public_data",
            "recovery public data is not a supported ReconfigureGroup recovery key bundle",
            cs::hex_prefix(auth_key), "ve-capsule-secp256k1-v1 recovery public data",
            "unsupported recovery public data"));
    }
    if (auto ok = validate_ve_capsule_recovery_public_data_for_enrollment(
            auth_key, recovery_public_data, *bundle);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // No other construction is open to a new member's recovery key.
    return PackageConstructionId::VeCapsuleSecp256k1V1;
}

// The bundle must be the one decoded from recovery_public_data, because the two are not compared
// here. The participant check reads the raw bytes, and the later checks read only the bundle.
Result<void> validate_ve_capsule_recovery_public_data_for_enrollment(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data,
    const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& bundle) {
    // The data must be acceptable as a new member's recovery key; the
    // participant itself is not kept.
    auto participant = cs::ChildParticipant::create(
        auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
        crypto::Bytes(recovery_public_data.begin(), recovery_public_data.end()), 0,
        cs::MembershipKind::New, crypto::ByteArray<32>{});
    if (!participant) return std::unexpected(std::move(participant.error()));

    const std::string party = cs::hex_prefix(auth_key);
    const auto& capability = bundle.capability();
    // Computed on the first call and reused afterwards; C++ makes the initialisation of a local
    // static thread-safe.
    static const crypto::ByteArray<32> pinned = ve_capsule::params::kV1.id();
    // Compared before the key is looked at, so the key below is only ever decoded for a capability
    // that names the pinned profile.
    if (capability.params_hash() != pinned) {
        return std::unexpected(CryptoError::validation(
            "params_hash",
            "ve-capsule recovery descriptor params_hash does not match the pinned v1 profile",
            party, cs::hex_prefix(pinned), cs::hex_prefix(capability.params_hash())));
    }
    const auto& key = capability.public_key_bytes();
    // A separate length check lets the error report the actual size: a 65-byte uncompressed key,
    // for example, gives "65 bytes".
    if (key.size() != 33) {
        return std::unexpected(CryptoError::validation(
            "recovery_capability.public_key_bytes",
            "ve-capsule recovery public key must be 33 bytes", party,
            "33-byte compressed SEC1 secp256k1 public key", std::to_string(key.size()) + " bytes"));
    }
    // Only the success of decoding matters; the decoded key is discarded.
    if (auto decoded = ve_capsule::capsule::PublicKey::from_canonical_bytes(key); !decoded) {
        return std::unexpected(CryptoError::validation(
            "recovery_capability.public_key_bytes",
            "ve-capsule recovery public key is invalid for the pinned profile: " +
                decoded.error().to_string(),
            party, "valid non-identity ve-capsule-secp256k1-v1 public key",
            "invalid ve-capsule recovery public key"));
    }
    // The signature result, success or error, becomes the result of the whole function.
    return capability.verify_provenance_signature(auth_key);
}

}  // namespace pelu_sessions::sessions::reconfigure_group
