/*
 * Verifies a reconfiguration or substitution certificate against a certified parent and returns it
 * with its attesters and the keys that authorize it. The certificate's own validity and its link
 * to the parent come first, then the child's roster, key package and continuity with the parent,
 * and only then the signatures. What counts as enough authority depends on the transition kind.
 * Contributor sets are checked last because they are measured against the authorized keys. The
 * parent is taken as given, so the caller has to obtain it from a source it accepts.
 */
#include "pelu_propagation/certified_edge/successor_certificate.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "certified_edge/errors.hpp"
#include "pelu_propagation/auth_key_ring.hpp"
#include "pelu_propagation/certified_edge/key_package_checks.hpp"
#include "pelu_propagation/certified_edge/substitution_authorization.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using internal::violation;
using pelu_types::error::SecurityViolation;
using pelu_types::types::certified_state::MembershipKind;
using pelu_types::types::certified_state::TransitionKind;

namespace {

using IdentitySet = std::set<LogicalIdentityId>;

// Every parent member is either kept (preserved) or retired, no parent member
// comes back as new, and nobody outside the parent is retired or kept.
Result<void> verify_roster_partition(const ChildPublicState& child,
                                     const CertifiedParentState& parent) {
    // The parent is known by auth keys and the child's lists use logical identities, so the keys
    // are converted once and the rest of the function works on identities.
    IdentitySet parent_ids;
    for (const auto& key : parent.auth_keys()) parent_ids.insert(LogicalIdentityId::derive(key));
    const IdentitySet retired(child.retired_logical_ids().begin(),
                              child.retired_logical_ids().end());

    // This needs a loop of its own: the set difference further down ignores retired identities
    // that are not in the parent, so a foreign one would otherwise slip through.
    for (const auto& id : retired) {
        if (!parent_ids.contains(id)) {
            return invalid("retired_logical_ids",
                           "retired identities must come from the parent roster", id.debug_string(),
                           "parent roster identity", "non-parent identity");
        }
    }

    IdentitySet preserved;
    for (const auto& p : child.participants()) {
        const auto& id = p.logical_identity_id();
        const bool in_parent = parent_ids.contains(id);
        // Any kind other than New falls into the preserved branch and must therefore come from the
        // parent.
        if (p.membership_kind() == MembershipKind::New) {
            if (in_parent) {
                return invalid("participants",
                               "new child identities must not already exist in the parent roster",
                               id.debug_string(), "non-parent identity",
                               "parent identity marked new");
            }
        } else {
            if (!in_parent) {
                return invalid(
                    "participants", "preserved child identities must come from the parent roster",
                    id.debug_string(), "parent roster identity", "non-parent preserved identity");
            }
            preserved.insert(id);
        }
    }

    // For parent {A, B, C} with C retired, the kept set is {A, B}. If the child preserves only
    // {A}, B has vanished without being retired; if it preserves {A, B, C}, C is both retired and
    // kept. Both cases fail the comparison.
    IdentitySet kept;
    std::set_difference(parent_ids.begin(), parent_ids.end(), retired.begin(), retired.end(),
                        std::inserter(kept, kept.end()));
    if (preserved != kept) {
        return invalid("participants",
                       "preserved and retired identities must partition the complete parent roster",
                       std::nullopt, debug_set(kept), debug_set(preserved));
    }
    return {};
}

}  // namespace

Result<VerifiedSuccessorCertificate> verify_successor_certificate(
    const SuccessorCertificate& certificate, const CertifiedParentState& parent) {
    if (auto ok = certificate.validate(); !ok) return std::unexpected(ok.error());

    const auto kind = certificate.transition_kind();
    // A founding certificate must be turned away here, because the authorization step below treats
    // each kind other than Substitution as a reconfiguration.
    if (kind == TransitionKind::Founding) {
        return invalid("transition_kind",
                       "founding_roster_v1 requires the parentless founding verifier", std::nullopt,
                       "verify_founding_certificate",
                       std::string(pelu_types::types::certified_state::to_string(kind)));
    }
    // The later comparisons all use the roster, ranks and key of the parent passed in, so they
    // mean something only if the certificate names that same parent.
    if (certificate.parent_state_id() != parent.state_id()) {
        return invalid("parent_state_id",
                       "certificate parent_state_id does not match expected parent", std::nullopt,
                       parent.state_id().debug_string(),
                       certificate.parent_state_id().debug_string());
    }

    const ChildPublicState& child = certificate.child_public_state();
    // Both kinds keep the threshold; the text names the reconfigure kind for
    // both, as every device reports it.
    if (child.threshold() != parent.threshold()) {
        return invalid("threshold", "reconfigure_roster_v1 must preserve the parent threshold",
                       std::nullopt, std::to_string(parent.threshold()),
                       std::to_string(child.threshold()));
    }
    // Runs ahead of the continuity check, which relies on the preserved and new labels that are
    // confirmed here.
    if (auto ok = verify_roster_partition(child, parent); !ok) return std::unexpected(ok.error());
    // Form is checked before algebra, since the algebra check assumes that the package has no
    // shares beyond those of the participants.
    if (auto ok = verify_child_public_key_package_topology(child); !ok)
        return std::unexpected(ok.error());
    if (auto ok = verify_child_pkp_algebra_consistency(child); !ok)
        return std::unexpected(ok.error());
    // The algebra check ties the child's shares to the child's own group key, and this step ties
    // that key to the parent's. Together they show that the new shares still belong to the same
    // group key.
    if (auto ok = verify_parent_continuity(child, parent); !ok) return std::unexpected(ok.error());

    // The ring is built from the parent's keys and not the child's: it is the existing members who
    // approve a change of roster, and a member who is only now joining has no say in it.
    auto ring = auth_key_ring::AuthKeyRing::create(std::span<const AuthKey>(parent.auth_keys()));
    if (!ring) return std::unexpected(ring.error());
    // All attesters sign the same message, so it is built once and used for each signature.
    auto message = certificate.attestation_signing_message();
    if (!message) return std::unexpected(message.error());

    // Every attestation must verify, even when the others would already be
    // enough: a certificate carrying a forged one is not an honest certificate.
    std::vector<AuthKey> attesters;
    attesters.reserve(certificate.attestations().size());
    for (const auto& attestation : certificate.attestations()) {
        if (!ring->verify_signature(attestation.attester_id, *message, attestation.signature)) {
            return violation(SecurityViolation::Authentication,
                             "invalid reconfiguration certificate attestation",
                             hex_prefix(attestation.attester_id));
        }
        attesters.push_back(attestation.attester_id);
    }

    std::vector<AuthKey> authorized;
    // The two kinds ask for different counts. With threshold 3, a substitution needs exactly two
    // attesters plus the possession artifact, while a reconfiguration needs three or more
    // attesters.
    if (kind == TransitionKind::Substitution) {
        auto set = verify_substitution_authorization(certificate, parent, attesters);
        if (!set) return std::unexpected(set.error());
        authorized = std::move(*set);
    } else {
        // The child's threshold was shown above to equal the parent's, so this is also the number
        // that the parent's members have to reach.
        if (attesters.size() < child.threshold()) {
            return violation(SecurityViolation::InsufficientAttestations,
                             "required " + std::to_string(child.threshold()) +
                                 " certificate attestations, found " +
                                 std::to_string(attesters.size()));
        }
        // Copied and not moved, because the attester list is still needed for the result.
        authorized = attesters;
    }

    // Entries are measured against the authorized keys and not the attesters. In a substitution
    // the retired slot is part of the authorization although it did not attest live.
    for (const auto& entry : child.package_entries()) {
        if (auto ok = verify_contributor_set(entry, authorized, "package_entries"); !ok)
            return std::unexpected(ok.error());
    }
    // The attesters stay in certificate order and list only those who signed; the authorized keys
    // may also include the retired slot of a substitution.
    return VerifiedSuccessorCertificate{certificate, std::move(attesters), std::move(authorized)};
}

// Checks two things that have to survive an edge: the group key, and the rank of each preserved
// member. It can be called on its own, so it decodes the child package itself.
Result<void> verify_parent_continuity(const ChildPublicState& child_state,
                                      const CertifiedParentState& parent) {
    auto package = load_child_public_key_package(child_state);
    if (!package) return std::unexpected(package.error());
    auto key_bytes = internal::serialize_element(package->verifying_key().element(),
                                                 "frost-verifying-key", "child group key");
    if (!key_bytes) return std::unexpected(key_bytes.error());
    auto key_point = point_from_compressed(*key_bytes, "verifying_key");
    if (!key_point) return std::unexpected(key_point.error());
    auto x_only = x_only_of(*key_point, "verifying_key");
    if (!x_only) return std::unexpected(x_only.error());
    // The parent keeps only the x coordinate, so the child's key is reduced to the same 32-byte
    // form before the comparison.
    if (*x_only != parent.group_public_key()) {
        return violation(SecurityViolation::MaliciousParty,
                         "child group key diverges from the parent (same-Y reshare violated)");
    }

    const auto& ranks = parent.participant_ranks();
    for (const auto& p : child_state.participants()) {
        // New members have no rank in the parent to be held to. For a substitution,
        // verify_substitution_pure_swap compares the successor's rank with that of the slot it
        // takes over.
        if (p.membership_kind() != MembershipKind::Preserved) continue;
        const auto rank = ranks.find(p.auth_key());
        // The roster partition compares logical identities while this lookup uses the auth key, so
        // the missing case keeps its own error instead of being assumed away.
        if (rank == ranks.end()) {
            return invalid("participants", "preserved participant unknown to the parent rank map",
                           hex_prefix(p.auth_key()), "preserved identity present in parent",
                           "missing");
        }
        if (p.rank() != rank->second) {
            return violation(SecurityViolation::MaliciousParty,
                             "preserved participant rank diverges from the parent",
                             hex_prefix(p.auth_key()));
        }
    }
    return {};
}

}  // namespace pelu_propagation::certified_edge
