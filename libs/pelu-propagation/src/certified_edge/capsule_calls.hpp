// Every call of the certified-edge checks into the capsule library's hint and
// Case operations, kept in one place.
#pragma once

#include <span>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/recovery/provision.hpp"

namespace pelu_propagation::certified_edge::internal {

// One fragment's recovery hint, read as the capsule library reads it.
ve_capsule::error::Result<void> validate_recovery_hint(crypto::ByteView hint);

// The (hint, capsule) pair of every fragment, in fragment order: no hint's
// ephemeral point may be publicly related to a capsule's masks.
ve_capsule::error::Result<void> validate_recovery_hints_against_capsules(
    std::span<const ve_capsule::provision::HintAndCapsule> pairs);

// The package's fragments read as capsules and verified as one Case against
// the metadata (steps 2 to 4 of the activation check, with their errors).
Result<void> verify_capsule_case(const ForwardSharePackage& package,
                                 const ve_capsule_clean::VeCapsulePackageMetadata& metadata);

}  // namespace pelu_propagation::certified_edge::internal
