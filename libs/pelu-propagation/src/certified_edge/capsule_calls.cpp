/*
 * Passes a package's recovery hints and capsules to the capsule library. The two hint checks hand
 * the library's own error back, leaving its wording to the caller, while verify_capsule_case turns
 * library errors into validation errors on forward_share_package. The Case check takes the share
 * key, the recipient key and the context from the metadata as given, so the metadata must have
 * been established for this same package beforehand.
 */
#include "certified_edge/capsule_calls.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/sealing/case.hpp"

namespace pelu_propagation::certified_edge::internal {

namespace {

std::unexpected<CryptoError> package_error(std::string_view message,
                                           const ve_capsule::error::Error& error) {
    return std::unexpected(CryptoError::validation(
        "forward_share_package", std::string(message) + ": " + error.to_string()));
}

}  // namespace

ve_capsule::error::Result<void> validate_recovery_hint(crypto::ByteView hint) {
    return ve_capsule::provision::validate_recovery_hint(hint);
}

ve_capsule::error::Result<void> validate_recovery_hints_against_capsules(
    std::span<const ve_capsule::provision::HintAndCapsule> pairs) {
    return ve_capsule::provision::validate_recovery_hints_against_capsules(pairs);
}

Result<void> verify_capsule_case(const ForwardSharePackage& package,
                                 const ve_capsule_clean::VeCapsulePackageMetadata& metadata) {
    // Decoding is all or nothing: the first fragment that is not a canonical capsule ends the
    // check, so the sum of commitments is never taken over only some of the pieces. The capsules
    // stay in fragment order.
    std::vector<ve_capsule::capsule::Capsule> capsules;
    capsules.reserve(package.helper_fragments().size());
    for (const auto& fragment : package.helper_fragments()) {
        auto capsule = ve_capsule::capsule::Capsule::from_canonical_bytes(fragment.ciphertext());
        if (!capsule)
            return package_error("ve-capsule fragment ciphertext is not a canonical capsule",
                                 capsule.error());
        capsules.push_back(std::move(*capsule));
    }
    // The library refuses too many capsules with the same message as none.
    auto pieces = ve_capsule::case_::Case::create(std::move(capsules));
    if (!pieces) return package_error("ve-capsule Case is empty", pieces.error());
    // The capsules' commitments must add up to the target's certified share;
    // the pieces are sealed to its recovery key alone, with no access keys.
    auto verified = pieces->verify(metadata.target_share_key, metadata.recovery_key, {},
                                   metadata.recovery_context.context_binding_bytes());
    if (!verified)
        return package_error("ve-capsule Case verification rejected the package", verified.error());
    return {};
}

}  // namespace pelu_propagation::certified_edge::internal
