/*
 * Checks a certificate together with the forward-share packages that come with it. A bundle is
 * sorted and cleared of repeated package keys when it is created. Verification starts with the
 * certificate, either against a parent or as a founding one, and its authorized contributors then
 * feed verify_bundle_contents, which pairs packages with the child's committed entries. Each
 * paired package passes the binding check first and the construction check second. The functions
 * at the end do the same for a single package without a certificate, so they validate the state
 * themselves.
 */
#include "pelu_propagation/certified_edge/edge_bundle.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "certified_edge/errors.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_propagation/certified_edge/successor_certificate.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::PackageKey;

namespace {

// The key is the child state and the target only. Two packages for the same target of the same
// child therefore collide even if their contents or their parent state differ.
PackageKey key_of(const ForwardSharePackage& package) {
    return PackageKey{package.to_state_id(), package.target_identity_id()};
}

std::string construction_text(PackageConstructionId construction) {
    return std::string(pelu_types::types::certified_state::wire_name(construction));
}

std::string endpoints(const StateId& from, const StateId& to) {
    return from.debug_string() + " -> " + to.debug_string();
}

}  // namespace

// Takes the packages in any order. An empty list is accepted here, since whether the count suits
// the child's construction is only decided during verification.
Result<CertifiedEdgeBundle> CertifiedEdgeBundle::create(SuccessorCertificate certificate,
                                                        std::vector<ForwardSharePackage> packages) {
    std::sort(packages.begin(), packages.end(),
              [](const ForwardSharePackage& a, const ForwardSharePackage& b) {
                  return key_of(a) < key_of(b);
              });
    // Comparing neighbours is enough because the sort has put equal keys side by side: for one
    // child, targets C, A, C become A, C, C and the last two are caught. Without the sort the two
    // C packages would slip past.
    const auto repeated =
        std::adjacent_find(packages.begin(), packages.end(),
                           [](const ForwardSharePackage& a, const ForwardSharePackage& b) {
                               return key_of(a) == key_of(b);
                           });
    if (repeated != packages.end()) {
        return invalid("packages", "packages must be unique by canonical package key", std::nullopt,
                       "unique package keys", "duplicate package key");
    }
    return CertifiedEdgeBundle(std::move(certificate), std::move(packages));
}

Result<VerifiedEdgeBundle> verify_edge_bundle(const CertifiedEdgeBundle& bundle,
                                              const CertifiedParentState& parent) {
    // The certificate must be verified first, because the contributor set that the packages are
    // measured against comes out of that check.
    auto verified = verify_successor_certificate(bundle.certificate(), parent);
    if (!verified) return std::unexpected(verified.error());
    return verify_bundle_contents(bundle.packages(), std::move(*verified));
}

Result<VerifiedEdgeBundle> verify_founding_bundle(const CertifiedEdgeBundle& bundle) {
    auto verified = verify_founding_certificate(bundle.certificate());
    if (!verified) return std::unexpected(verified.error());
    auto construction = verified->certificate.child_public_state().package_construction();
    if (!construction) return std::unexpected(construction.error());
    // The contents check would refuse this construction as well. Catching it here gives the
    // founding caller an error that names the route to take, which is the certificate check
    // without a bundle.
    if (*construction == PackageConstructionId::NoneAllLiveV1) {
        return invalid("package_construction_id",
                       "none-all-live-v1 has no founding artifact bundle", std::nullopt,
                       "verify_founding_certificate without a bundle", "none-all-live-v1");
    }
    return verify_bundle_contents(bundle.packages(), std::move(*verified));
}

// Expects a certificate that has already been verified and does not check it again. It takes a
// bare span, so it cannot assume the sorting and uniqueness that CertifiedEdgeBundle::create
// establishes.
Result<VerifiedEdgeBundle> verify_bundle_contents(std::span<const ForwardSharePackage> packages,
                                                  VerifiedSuccessorCertificate verified) {
    // These references, and the entries taken from the state further down, point into `verified`.
    // It may only be moved once they are no longer needed, which is why the moves sit in the
    // return statements.
    const SuccessorCertificate& certificate = verified.certificate;
    const ChildPublicState& state = certificate.child_public_state();
    auto construction = state.package_construction();
    if (!construction) return std::unexpected(construction.error());

    // Of the three constructions, only the capsule one continues past the switch; the other two
    // are settled inside it.
    switch (*construction) {
        case PackageConstructionId::NoneAllLiveV1:
            return invalid("package_construction_id",
                           "none-all-live-v1 carries no forward-share artifact bundle",
                           std::nullopt, "package-bearing construction", "none-all-live-v1");
        case PackageConstructionId::SplitPartialSecp256k1V1:
            // The recovery target activates through the split-partial
            // manifest; a package here would be bytes nobody checks.
            if (!packages.empty()) {
                return invalid("packages",
                               "split-partial child states carry no forward-share packages",
                               std::nullopt, "0", std::to_string(packages.size()));
            }
            return VerifiedEdgeBundle{std::move(verified), {}};
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            break;
    }

    // The map holds pointers into the caller's span, so nothing is copied until every check has
    // passed.
    std::map<PackageKey, const ForwardSharePackage*> by_key;
    for (const auto& package : packages) {
        if (!by_key.emplace(key_of(package), &package).second) {
            return invalid("packages", "bundle contains duplicate canonical package keys",
                           std::nullopt, "unique package keys", "duplicate package key");
        }
    }
    const auto& entries = state.package_entries();
    // The equal count and the lookup of each entry work together. With distinct identities among
    // the entries, A, B, C against packages A, B fails on the count, while A, B, C against A, B, D
    // passes the count and fails when C is looked up. Dropping the count check would let an extra
    // package through unchecked.
    if (by_key.size() != entries.size()) {
        return invalid("packages", "bundle must carry exactly one package per package entry",
                       std::nullopt, std::to_string(entries.size()), std::to_string(by_key.size()));
    }
    const StateId& child_state_id = certificate.child_state_id();
    for (const auto& entry : entries) {
        // The key uses the certificate's child state id, so a package for the right target but
        // another child state is reported as missing here and does not reach the endpoint
        // comparison.
        const auto found = by_key.find(PackageKey{child_state_id, entry.logical_identity_id()});
        if (found == by_key.end()) {
            return invalid("packages", "missing package for committed package entry",
                           entry.logical_identity_id().debug_string(), "present", "missing");
        }
        const ForwardSharePackage& package = *found->second;
        // The binding check runs before the construction check, so capsule proofs are only
        // verified for a package whose hash the manifest has committed.
        if (auto ok = verify_forward_share_package_binding(state, child_state_id, package,
                                                           verified.authorized_contributors);
            !ok)
            return std::unexpected(ok.error());
        if (auto ok = verify_package_construction_for_activation(state, package); !ok)
            return std::unexpected(ok.error());
    }
    // The packages are copied in the order they were given, not in map order.
    return VerifiedEdgeBundle{std::move(verified),
                              std::vector<ForwardSharePackage>(packages.begin(), packages.end())};
}

// Ties one package to the manifest entry of its target and stops at the first mismatch. It neither
// validates the state nor derives its id: the caller must pass the child_state_id that belongs to
// `state`, and contributors taken from a verified certificate.
Result<void> verify_forward_share_package_binding(
    const ChildPublicState& state, const StateId& child_state_id,
    const ForwardSharePackage& package, std::span<const AuthKey> authorized_contributors) {
    auto construction = state.package_construction();
    if (!construction) return std::unexpected(construction.error());
    // The ciphertext caps depend on the construction, and are checked before any other work is
    // done on the package.
    if (auto ok = package.validate_fragment_ciphertext_caps(*construction); !ok)
        return std::unexpected(ok.error());

    const auto& target = package.target_identity_id();
    const auto& entries = state.package_entries();
    const auto entry = std::find_if(
        entries.begin(), entries.end(),
        [&](const ChildSharePackageEntry& e) { return e.logical_identity_id() == target; });
    if (entry == entries.end()) {
        return invalid("packages", "package target is not committed by the child manifest",
                       target.debug_string(), "committed package entry", "missing");
    }
    // This compares the manifest entry, not the package, with the authorized set. The package's
    // own helpers are compared with the entry at the end, and the two steps together make helpers,
    // entry and authorized set equal.
    if (auto ok = verify_contributor_set(*entry, authorized_contributors, "packages"); !ok)
        return std::unexpected(ok.error());

    const std::string party = entry->logical_identity_id().debug_string();
    // The package hash leaves the state ids out, so the edge a package was
    // made for is only known from them.
    if (package.from_state_id() != state.parent_state_id() ||
        package.to_state_id() != child_state_id) {
        return invalid("packages", "package transition endpoints do not match child state", party,
                       endpoints(state.parent_state_id(), child_state_id),
                       endpoints(package.from_state_id(), package.to_state_id()));
    }
    // Only the stated fingerprints are compared here. Whether the capsules really verify for the
    // recovery key is left to the construction check.
    if (package.target_recovery_key_fingerprint() != entry->target_recovery_key_fingerprint()) {
        return invalid("packages", "package recovery-key fingerprint does not match manifest entry",
                       party, hex_prefix(entry->target_recovery_key_fingerprint()),
                       hex_prefix(package.target_recovery_key_fingerprint()));
    }
    // A hash that cannot be computed returns its own error, so it is not mistaken for a mismatch.
    auto hash = package.package_hash();
    if (!hash) return std::unexpected(hash.error());
    if (*hash != entry->package_hash()) {
        return invalid("packages", "package hash does not match committed manifest hash", party,
                       hex_prefix(entry->package_hash()), hex_prefix(*hash));
    }
    // The lists must match element by element: for a committed set of A, B, C, helpers A, B are
    // refused, and so are A, C, B.
    const auto helpers = package.helper_auth_keys();
    if (helpers != entry->contributor_set()) {
        return invalid("packages", "package helper set does not match committed contributor set",
                       party, debug_auth_keys(entry->contributor_set()), debug_auth_keys(helpers));
    }
    return {};
}

// Covers only the construction's own rules. It does not compare the package with its manifest
// entry's hash or with the edge's endpoints, so callers run the binding check first.
Result<void> verify_package_construction_for_activation(const ChildPublicState& state,
                                                        const ForwardSharePackage& package) {
    auto construction = state.package_construction();
    if (!construction) return std::unexpected(construction.error());
    const std::string party = package.target_identity_id().debug_string();
    switch (*construction) {
        case PackageConstructionId::NoneAllLiveV1:
            return invalid("package_construction_id",
                           "none-all-live-v1 is package-free and has no package activation path",
                           party, "no forward-share package for none-all-live-v1",
                           "none-all-live-v1");
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return invalid("package_construction_id",
                           "split-partial child states carry no forward-share packages; the "
                           "recovery target activates through the split-partial manifest",
                           party, "no forward-share package for split-partial",
                           "split-partial-secp256k1-v1");
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            break;
    }
    return ve_capsule_clean::verify_ve_capsule_package_construction_for_activation(state, package);
}

namespace {

// The steps both single-package checks share: the state is sound, and the
// package is the one it committed for this edge.
Result<void> verify_single_package_binding(const ChildPublicState& state,
                                           const ForwardSharePackage& package,
                                           std::span<const AuthKey> authorized_contributors) {
    // There is no certificate to supply the child state id on this path, so it is derived from the
    // validated state. The package's destination is then compared with that derived id.
    if (auto ok = state.validate(); !ok) return std::unexpected(ok.error());
    auto child_state_id = state.state_id();
    if (!child_state_id) return std::unexpected(child_state_id.error());
    return verify_forward_share_package_binding(state, *child_state_id, package,
                                                authorized_contributors);
}

}  // namespace

// The contributors are taken as given, since nothing here can tell who authorized the edge.
Result<void> verify_forward_share_package_for_activation(
    const ChildPublicState& state, const ForwardSharePackage& package,
    std::span<const AuthKey> authorized_contributors) {
    if (auto ok = verify_single_package_binding(state, package, authorized_contributors); !ok)
        return ok;
    return verify_package_construction_for_activation(state, package);
}

// Stops before the capsule proofs. Success means that the package is the committed one and its
// metadata is consistent, not that its pieces verify or add up to the target's share, so it cannot
// replace the full activation check.
Result<void> verify_forward_share_package_for_activation_metadata_only(
    const ChildPublicState& state, const ForwardSharePackage& package,
    std::span<const AuthKey> authorized_contributors) {
    if (auto ok = verify_single_package_binding(state, package, authorized_contributors); !ok)
        return ok;
    auto construction = state.package_construction();
    if (!construction) return std::unexpected(construction.error());
    // The other constructions are refused, not passed, because they have no separate metadata step
    // and a success would suggest that something had been checked.
    if (*construction != PackageConstructionId::VeCapsuleSecp256k1V1) {
        return invalid("package_construction_id",
                       "package construction has no metadata-only verifier on this build",
                       std::nullopt, "a construction with a proof/metadata split (ve-capsule)",
                       construction_text(*construction));
    }
    // Only the outcome matters here; the context and keys that the check establishes are dropped.
    auto metadata = ve_capsule_clean::check_metadata(state, package);
    if (!metadata) return std::unexpected(metadata.error());
    return {};
}

}  // namespace pelu_propagation::certified_edge
