// The reviewed enrollment of a new member's recovery side: which package
// construction its share will travel under and the recovery public data that
// fits it, bound to a 32-byte context (the parent state id) and the member's
// auth key and rank. Its binding hash is what the new member's child
// participant record carries, so the certified child state pins exactly the
// recovery key that the contributors reviewed.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::PackageConstructionId;

// The fields are public because an enrollment may be stored or received as
// it is; validate() is the check for such a value, and create() only makes
// values that pass it.
struct ReviewedRecoveryEnrollmentV1 {
    // "none-all-live-v1", "ve-capsule-secp256k1-v1" or "split-partial-secp256k1-v1".
    std::string package_construction_id;
    // The recovery key type that belongs to the construction.
    std::string recovery_key_type;
    crypto::Bytes recovery_public_data;
    crypto::ByteArray<32> binding_context{};
    AuthKey target_auth_key{};
    std::uint8_t rank = 0;

    // The target auth key must be a P-256 key (context "target_auth_key"),
    // and the recovery public data must support exactly the requested
    // construction; otherwise context "package_construction_id", "reviewed
    // enrollment package construction does not match recovery public data",
    // expected the supported construction, got the requested one.
    static pelu_types::error::Result<ReviewedRecoveryEnrollmentV1> create(
        const crypto::ByteArray<32>& binding_context, const AuthKey& target_auth_key,
        PackageConstructionId requested, crypto::Bytes recovery_public_data, std::uint8_t rank);

    // The rules of create() on the stored fields, after the construction
    // identifier parses and the recovery key type is the construction's
    // (context "recovery_key_type").
    pelu_types::error::Result<void> validate() const;

    // validate(), then certified_enrollment_binding_hash of the binding
    // context, target auth key, construction, recovery public data and rank.
    pelu_types::error::Result<crypto::ByteArray<32>> enrollment_binding_hash() const;

    bool operator==(const ReviewedRecoveryEnrollmentV1&) const = default;
};

}  // namespace pelu_sessions::sessions::reconfigure_group
