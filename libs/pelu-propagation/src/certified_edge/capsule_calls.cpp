#include "certified_edge/capsule_calls.hpp"

namespace pelu_propagation::certified_edge::internal {

// The capsule library's hint and Case operations are not in this build yet;
// until they are, every package is refused here rather than passed unchecked.

ve_capsule::error::Result<void> validate_recovery_hint(crypto::ByteView) {
    return ve_capsule::error::degenerate("recovery-hint checks are not available in this build");
}

ve_capsule::error::Result<void> validate_recovery_hints_against_capsules(
    std::span<const std::pair<crypto::ByteView, crypto::ByteView>>) {
    return ve_capsule::error::degenerate("recovery-hint checks are not available in this build");
}

Result<void> verify_capsule_case(const ForwardSharePackage&,
                                 const ve_capsule_clean::VeCapsulePackageMetadata&) {
    return std::unexpected(CryptoError::validation(
        "forward_share_package", "ve-capsule Case verification is not available in this build"));
}

}  // namespace pelu_propagation::certified_edge::internal
