/*
 * Recovers a party's pending child state from a successor certificate and the share package
 * addressed to it. Control runs in a strict order: the certificate is verified against the parent,
 * the child's package construction is checked, the package is matched to its target, the share is
 * opened, and the pending state is assembled. The first error ends the run and is returned
 * unchanged, so a caller gets either a complete pending state or nothing.
 */
#include "pelu_sessions/sessions/reconfigure_group/child_state_recovery.hpp"

#include <string>
#include <utility>

#include "pelu_propagation/certified_edge/successor_certificate.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace cs = pelu_types::types::certified_state;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;

// Reading the construction can itself fail, and that error is passed on as it is; a readable but
// different construction gets its own validation error carrying its wire name.
Result<void> validate_supported_target_recovery_package_construction(
    const cs::ChildPublicState& child) {
    auto construction = child.package_construction();
    if (!construction) return std::unexpected(std::move(construction.error()));
    if (*construction == cs::PackageConstructionId::VeCapsuleSecp256k1V1) return {};
    const std::string name(cs::wire_name(*construction));
    return std::unexpected(CryptoError::validation(
        "package_construction_id",
        "unsupported reconfiguration package construction \"" + name + "\" for target recovery",
        std::nullopt, "target-recovery supported package construction", name));
}

Result<pelu_types::types::stored_certified_state::PendingCertifiedState>
recover_reconfigure_group_child_state(
    const cs::SuccessorCertificate& certificate, const cs::ForwardSharePackage& package,
    const pelu_propagation::certified_edge::CertifiedParentState& parent,
    crypto::ByteView recovery_secret, std::optional<std::string> recovery_key_reference) {
    // From here on the child, its id and the contributors are read from the verified result, not
    // from the certificate argument.
    auto verified =
        pelu_propagation::certified_edge::verify_successor_certificate(certificate, parent);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // These references point into verified, which must therefore stay alive and unmoved until the
    // pending state is assembled.
    const auto& child = verified->certificate.child_public_state();
    const auto& child_state_id = verified->certificate.child_state_id();
    if (auto ok = validate_supported_target_recovery_package_construction(child); !ok)
        return std::unexpected(std::move(ok.error()));
    // The edge's contributors: what every manifest entry of the child commits.
    const auto& contributors = verified->authorized_contributors;
    auto target = validated_recovery_target(child, package, child_state_id, contributors);
    if (!target) return std::unexpected(std::move(target.error()));
    // The recovery secret is first used here, after the certificate, construction and target
    // checks have passed.
    auto pending = ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
        package, *target, child, contributors, recovery_secret);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return assemble_pending_certified_state(child, child_state_id, verified->certificate,
                                            std::move(*pending), std::move(recovery_key_reference));
}

}  // namespace pelu_sessions::sessions::reconfigure_group
