/*
 * Decides whether a substitution edge, in which one parent member's slot passes to a new identity,
 * has enough authority behind it. Roster and count rules come first, then the shape of the child
 * roster, then the signature proving possession of the retired slot's share, and finally whether
 * the combined set is strong enough by rank. On success the caller receives the sorted set of live
 * attesters plus the retired key. The parent must have its verifying shares attached.
 */
#include "pelu_propagation/certified_edge/substitution_authorization.hpp"

#include <algorithm>
#include <string>

#include "certified_edge/errors.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_types/types/share_rank.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using internal::violation;
using pelu_math::birkhoff::BirkhoffParameter;
using pelu_types::error::SecurityViolation;
using pelu_types::substitution::SubstitutionEdgeContext;
using pelu_types::types::certified_state::MembershipKind;
using pelu_types::types::share_rank::ShareRank;

// The attesters must be keys whose attestations have already been verified, as
// verify_successor_certificate does before it calls this; here they are only counted and compared.
// The returned set stands for the whole authorization and is later used to check the contributors
// of the child's package entries.
Result<std::vector<AuthKey>> verify_substitution_authorization(
    const SuccessorCertificate& certificate, const CertifiedParentState& parent,
    std::span<const AuthKey> attesters) {
    const auto& context = certificate.substitution();
    if (!context) {
        return invalid("substitution", "substitution edge carries no substitution context",
                       std::nullopt, "substitution context present", "absent");
    }
    // With threshold 1 the count of live attesters required below would be 0, and the possession
    // artifact alone would authorize the edge.
    if (parent.threshold() < 2) {
        return violation(SecurityViolation::InsufficientAttestations,
                         "substitution edges require parent threshold >= 2: share possession "
                         "alone can never mint an edge");
    }
    const auto& retired = context->artifact().retired_auth_key();
    const auto& successor = context->artifact().new_auth_key();
    const auto& parent_keys = parent.auth_keys();
    // Both binary searches depend on CertifiedParentState::create having sorted the auth keys.
    if (!std::binary_search(parent_keys.begin(), parent_keys.end(), retired)) {
        return invalid("substitution", "substituted identity is not a parent participant",
                       hex_prefix(retired), "parent roster identity", "non-parent identity");
    }
    // A successor already on the roster would take over a second slot, so the edge would merge two
    // members instead of replacing one.
    if (std::binary_search(parent_keys.begin(), parent_keys.end(), successor)) {
        return invalid("substitution",
                       "substitution successor identity already exists in the parent roster",
                       hex_prefix(successor), "non-parent successor identity", "parent identity");
    }
    // The retired key is added to the authorization set further down on the strength of its
    // artifact. Letting it attest as well would count one share twice.
    if (std::find(attesters.begin(), attesters.end(), retired) != attesters.end()) {
        return violation(SecurityViolation::MaliciousParty,
                         "the substituted slot cannot also attest live: its authorization is the "
                         "possession artifact",
                         hex_prefix(retired));
    }
    // Exactly one fewer than the threshold: with more, the live members could
    // have made the edge without the slot, and the artifact would authorize
    // nothing; with fewer, possession would be doing more than one member's part.
    const std::size_t live = static_cast<std::size_t>(parent.threshold()) - 1;
    // With parent threshold 3, exactly two live attesters are needed, and the artifact supplies
    // the third part. One or three are refused.
    if (attesters.size() != live) {
        return violation(SecurityViolation::InsufficientAttestations,
                         "substitution edges require exactly " + std::to_string(live) +
                             " live attestations, found " + std::to_string(attesters.size()));
    }
    // The swap must be settled before the signature is checked, because the artifact's keys carry
    // meaning only if they match what the child roster really does.
    if (auto ok = verify_substitution_pure_swap(certificate.child_public_state(),
                                                parent.participant_ranks(), retired, successor);
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = verify_substitution_possession(certificate, parent, *context); !ok) {
        return std::unexpected(ok.error());
    }

    // The set now has as many entries as the parent threshold, for example two live attesters and
    // the retired key for threshold 3. The successor is not in it, since it held no share in the
    // parent.
    std::vector<AuthKey> authorization(attesters.begin(), attesters.end());
    authorization.push_back(retired);
    std::sort(authorization.begin(), authorization.end());
    // The ranks come from the parent, so the retired slot counts with the rank it held there.
    if (auto ok = verify_authorization_rank_feasibility(parent.participant_ranks(), authorization);
        !ok) {
        return std::unexpected(ok.error());
    }
    return authorization;
}

// Requires one retirement, one admission and an unchanged rank for the slot. In the certificate
// flow, the roster partition and the parent continuity check have already settled the other
// members and their ranks, so after this the slot's holder is the only roster change left.
Result<void> verify_substitution_pure_swap(const ChildPublicState& child_state,
                                           const std::map<AuthKey, std::uint8_t>& participant_ranks,
                                           const AuthKey& retired_auth_key,
                                           const AuthKey& new_auth_key) {
    // The child lists retirements by logical identity while the artifact names an auth key, so the
    // key is converted before the two are compared.
    const auto slot = LogicalIdentityId::derive(retired_auth_key);
    const auto& retired = child_state.retired_logical_ids();
    // The size test stands first because calling front() on an empty list is undefined.
    if (retired.size() != 1 || retired.front() != slot) {
        return invalid(
            "retired_logical_ids", "a substitution edge retires exactly the substituted slot",
            hex_prefix(retired_auth_key), debug_list(std::span(&slot, 1)), debug_list(retired));
    }

    const ChildParticipant* successor = nullptr;
    std::size_t admitted = 0;
    for (const auto& p : child_state.participants()) {
        if (p.membership_kind() != MembershipKind::New) continue;
        // The first new member is remembered and counting goes on, so that the error can report
        // the true number. Two new members give a count of 2 and fail below; once the count is
        // known to be 1, the pointer cannot be null.
        if (admitted++ == 0) successor = &p;
    }
    if (admitted != 1) {
        return invalid("participants",
                       "a substitution edge admits exactly one new member: the successor",
                       std::nullopt, "1", std::to_string(admitted));
    }
    if (successor->auth_key() != new_auth_key) {
        return invalid("participants",
                       "the substitution successor must be the artifact's new identity",
                       hex_prefix(successor->auth_key()), hex_prefix(new_auth_key),
                       hex_prefix(successor->auth_key()));
    }
    const auto slot_rank = participant_ranks.find(retired_auth_key);
    if (slot_rank == participant_ranks.end()) {
        return invalid("participant_ranks", "parent rank map is missing the substituted slot",
                       hex_prefix(retired_auth_key), "rank present", "missing");
    }
    // Rank enters into which signer sets are admissible, so a successor with another rank would
    // change the balance of the roster and not just the holder of the slot.
    if (successor->rank() != slot_rank->second) {
        return invalid(
            "participants", "the substitution successor must re-occupy the substituted slot's rank",
            hex_prefix(successor->auth_key()), ShareRank(slot_rank->second).debug_string(),
            ShareRank(successor->rank()).debug_string());
    }
    return {};
}

// Uses the retired member's verifying share as the public key for the artifact's signature, so a
// valid signature shows knowledge of the matching secret share rather than of the auth key.
Result<void> verify_substitution_possession(const SuccessorCertificate& certificate,
                                            const CertifiedParentState& parent,
                                            const SubstitutionEdgeContext& context) {
    // The shares are absent on a parent that came straight from create, and the error names the
    // call that attaches them.
    const auto& shares = parent.parent_verifying_shares();
    if (!shares) {
        return invalid("verifying_shares",
                       "substitution verification requires the parent verifying-share source "
                       "(CertifiedParentState::with_parent_public_state)",
                       std::nullopt, "parent PublicKeyPackage attached", "absent");
    }
    const auto& retired = context.artifact().retired_auth_key();
    const auto share = shares->find(retired);
    if (share == shares->end()) {
        return invalid("verifying_shares",
                       "parent verifying-share source is missing the substituted slot",
                       hex_prefix(retired), "verifying share present", "missing");
    }
    // The digest covers the parent state, the ceremony, the child state and both identities. An
    // artifact signed for another child state or another successor gives a different digest and
    // fails to verify here.
    const auto digest = pelu_types::substitution::substitution_edge_digest(
        parent.state_id().bytes(), context.ceremony_id(), certificate.child_state_id().bytes(),
        retired, context.artifact().new_auth_key());
    // Why the signature failed (a malformed share or signature, or a wrong
    // one) is not reported: the artifact simply does not authorize this edge.
    if (!pelu_types::substitution::verify_possession_signature(
            share->second, digest, context.artifact().possession_signature())) {
        return violation(SecurityViolation::Authentication,
                         "substitution possession artifact does not verify against the parent "
                         "verifying share",
                         hex_prefix(retired));
    }
    return {};
}

// Having enough members is not always enough strength. In Birkhoff interpolation a rank above 0
// stands for a derivative, and derivatives alone do not fix the constant term, so a set without a
// rank 0 member cannot reach the secret however many it counts.
Result<void> verify_authorization_rank_feasibility(
    const std::map<AuthKey, std::uint8_t>& participant_ranks,
    std::span<const AuthKey> authorization_set) {
    std::vector<AuthKey> keys(authorization_set.begin(), authorization_set.end());
    // Sorting makes the order of the parameters independent of the order in which a caller passes
    // the keys.
    std::sort(keys.begin(), keys.end());
    std::vector<BirkhoffParameter> parameters;
    parameters.reserve(keys.size());
    for (const auto& key : keys) {
        const auto rank = participant_ranks.find(key);
        if (rank == participant_ranks.end()) {
            return invalid("participant_ranks",
                           "parent rank map is missing an authorization-set member",
                           hex_prefix(key), "rank present", "missing");
        }
        // The coordinate is derived from the auth key in the same way as in the child's algebra
        // check, so a member has the same x in both places.
        auto id = pelu_dkg::auth_key_to_identifier(key);
        if (!id) return std::unexpected(id.error());
        auto x = identifier_x_scalar(*id);
        if (!x) return std::unexpected(x.error());
        auto parameter = BirkhoffParameter::try_create(*x, rank->second);
        if (!parameter) {
            // An identifier is never zero, so this cannot happen; kept as an
            // error rather than an assumption.
            return std::unexpected(
                CryptoError::primitive("birkhoff", "derived participant coordinate was zero"));
        }
        parameters.push_back(*parameter);
    }
    // The threshold is not passed in, so this judges only the set it is given. That the set has
    // the right size follows from the attester count enforced by
    // verify_substitution_authorization.
    if (!pelu_math::birkhoff::check_valid(parameters)) {
        return violation(SecurityViolation::InsufficientAttestations,
                         "substitution authorization set is not Birkhoff-rank-feasible: count "
                         "alone cannot authorize");
    }
    return {};
}

}  // namespace pelu_propagation::certified_edge
