#include "certified_edge/capsule_calls.hpp"

#include <string>
#include <vector>

#include "ve_capsule/capsule.hpp"

namespace pelu_propagation::certified_edge::internal {

// The capsule library's recovery hints and Cases are not in this build yet;
// until they are, every package is refused here rather than passed unchecked.

ve_capsule::error::Result<void> validate_recovery_hint(crypto::ByteView) {
    return ve_capsule::error::degenerate("recovery-hint checks are not available in this build");
}

ve_capsule::error::Result<void> validate_recovery_hints_against_capsules(
    std::span<const std::pair<crypto::ByteView, crypto::ByteView>>) {
    return ve_capsule::error::degenerate("recovery-hint checks are not available in this build");
}

Result<void> verify_capsule_case(const ForwardSharePackage& package,
                                 const ve_capsule_clean::VeCapsulePackageMetadata&) {
    std::vector<ve_capsule::capsule::Capsule> capsules;
    capsules.reserve(package.helper_fragments().size());
    for (const auto& fragment : package.helper_fragments()) {
        auto capsule = ve_capsule::capsule::Capsule::from_canonical_bytes(fragment.ciphertext());
        if (!capsule) {
            return std::unexpected(CryptoError::validation(
                "forward_share_package",
                "ve-capsule fragment ciphertext is not a canonical capsule: " +
                    capsule.error().to_string()));
        }
        capsules.push_back(std::move(*capsule));
    }
    return std::unexpected(CryptoError::validation(
        "forward_share_package", "ve-capsule Case verification is not available in this build"));
}

}  // namespace pelu_propagation::certified_edge::internal
