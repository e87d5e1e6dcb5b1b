// Forward-share packages against the child state that committed them, and
// certified-edge bundles: a certificate together with the packages of its
// child. A bundle passes only when its packages are exactly those the
// certified child's manifest committed (one per entry, each bound to its
// entry, its edge and the certified contributors) and each can activate its
// target under the child's package construction.
#pragma once

#include <span>
#include <vector>

#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"

namespace pelu_propagation::certified_edge {

// A certificate and the packages of its child state, ascending by package key
// (the package's to_state_id, then its target identity), each key once.
class CertifiedEdgeBundle {
public:
    // Sorts the packages; two for the same key are refused, whatever their
    // contents.
    static Result<CertifiedEdgeBundle> create(SuccessorCertificate certificate,
                                              std::vector<ForwardSharePackage> packages);

    const SuccessorCertificate& certificate() const noexcept { return certificate_; }
    const std::vector<ForwardSharePackage>& packages() const noexcept { return packages_; }

private:
    CertifiedEdgeBundle(SuccessorCertificate certificate, std::vector<ForwardSharePackage> packages)
        : certificate_(std::move(certificate)), packages_(std::move(packages)) {}

    SuccessorCertificate certificate_;
    std::vector<ForwardSharePackage> packages_;
};

// A bundle that passed: its verified certificate and its packages, in the
// bundle's order.
struct VerifiedEdgeBundle {
    VerifiedSuccessorCertificate verified;
    std::vector<ForwardSharePackage> packages;
};

// The certificate against `parent` (see verify_successor_certificate), then
// its packages against the verified child.
Result<VerifiedEdgeBundle> verify_edge_bundle(const CertifiedEdgeBundle& bundle,
                                              const CertifiedParentState& parent);

// The founding certificate with no parent (see verify_founding_certificate),
// then its packages. A "none-all-live-v1" founding has no bundle at all.
Result<VerifiedEdgeBundle> verify_founding_bundle(const CertifiedEdgeBundle& bundle);

// The packages against the verified certificate's child state: none for
// "none-all-live-v1" (refused even empty) and "split-partial-secp256k1-v1";
// for "ve-capsule-secp256k1-v1" exactly one per package entry, each bound to
// its entry and able to activate its target.
Result<VerifiedEdgeBundle> verify_bundle_contents(std::span<const ForwardSharePackage> packages,
                                                  VerifiedSuccessorCertificate verified);

// The package is the one the child state (with id `child_state_id`) committed
// for its target: ciphertexts within the construction's cap, a manifest entry
// for its target whose contributors are `authorized_contributors`, the edge's
// endpoints, the entry's recovery-key fingerprint and package hash, and one
// fragment from each committed contributor.
Result<void> verify_forward_share_package_binding(const ChildPublicState& state,
                                                  const StateId& child_state_id,
                                                  const ForwardSharePackage& package,
                                                  std::span<const AuthKey> authorized_contributors);

// Whether the state's construction lets the package activate its target: only
// "ve-capsule-secp256k1-v1" carries packages, whose capsules are then checked
// in full.
Result<void> verify_package_construction_for_activation(const ChildPublicState& state,
                                                        const ForwardSharePackage& package);

// For one package outside a bundle: the state is validated and its id
// computed, then the binding and the activation checks above.
Result<void> verify_forward_share_package_for_activation(
    const ChildPublicState& state, const ForwardSharePackage& package,
    std::span<const AuthKey> authorized_contributors);

// As verify_forward_share_package_for_activation, but for a capsule package
// only its metadata is checked (see ve_capsule_clean::check_metadata), not
// the capsules' proofs. Other constructions have no such check.
Result<void> verify_forward_share_package_for_activation_metadata_only(
    const ChildPublicState& state, const ForwardSharePackage& package,
    std::span<const AuthKey> authorized_contributors);

}  // namespace pelu_propagation::certified_edge
