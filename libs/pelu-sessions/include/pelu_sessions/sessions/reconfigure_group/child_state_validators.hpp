// Checks on the child state that a reconfiguration proposes. Here: which
// package construction a new member's recovery public data supports. A new
// member's recovery key must be a ve-capsule key under the pinned capsule
// parameters, vouched for by the member's own auth key, so that shares sealed
// to it during the ceremony can be opened only by that member.
#pragma once

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::VeCapsuleSecp256k1V1RecoveryPublicDataBundle;

// The construction a new member with this auth key and recovery public data
// can be enrolled under; today only "ve-capsule-secp256k1-v1". Bytes that are
// no ve-capsule recovery public-data bundle are refused with context
// "recovery_public_data", "recovery public data is not a supported
// ReconfigureGroup recovery key bundle" (the decoder's own error is dropped);
// a bundle that decodes must then pass
// validate_ve_capsule_recovery_public_data_for_enrollment.
pelu_types::error::Result<PackageConstructionId> package_construction_for_recovery_public_data(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data);

// In order: a new participant with this auth key and data must be valid (its
// error passes through), the bundle's params hash must be the pinned v1
// capsule profile's id, its public key 33 bytes and a non-identity capsule
// key, and its provenance signature must verify for the auth key.
pelu_types::error::Result<void> validate_ve_capsule_recovery_public_data_for_enrollment(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data,
    const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& bundle);

}  // namespace pelu_sessions::sessions::reconfigure_group
