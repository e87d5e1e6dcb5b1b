// The rules of a substitution edge: one member's slot of the parent passes to
// a successor device. The slot's old holder does not attest live; a BIP-340
// signature by the slot's key share over the edge (the possession artifact)
// stands in for it, and exactly threshold − 1 live members attest beside it,
// so possession alone can never make an edge.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_types/substitution.hpp"

namespace pelu_propagation::certified_edge {

// Checks a substitution certificate whose attestations have already been
// verified against the parent (`attesters`, ascending) and returns the
// authorization set: the attesters and the substituted slot's auth key,
// ascending, which every package entry of the child must name as its
// contributors.
Result<std::vector<AuthKey>> verify_substitution_authorization(
    const SuccessorCertificate& certificate, const CertifiedParentState& parent,
    std::span<const AuthKey> attesters);

// The child is the parent with exactly the slot swapped: it retires only the
// slot's identity, admits only the successor, and the successor takes the
// slot's parent rank.
Result<void> verify_substitution_pure_swap(const ChildPublicState& child_state,
                                           const std::map<AuthKey, std::uint8_t>& participant_ranks,
                                           const AuthKey& retired_auth_key,
                                           const AuthKey& new_auth_key);

// The possession signature verifies, over this edge's digest, against the
// slot's verifying share in the parent's key package (which the parent must
// carry: see CertifiedParentState::with_parent_public_state).
Result<void> verify_substitution_possession(
    const SuccessorCertificate& certificate, const CertifiedParentState& parent,
    const pelu_types::substitution::SubstitutionEdgeContext& context);

// The authorization set's (identifier, rank) coordinates could sign
// together: with the ranks ascending the i-th is at most i, and their
// Birkhoff matrix is invertible. A member count equal to the threshold is not
// enough by itself.
Result<void> verify_authorization_rank_feasibility(
    const std::map<AuthKey, std::uint8_t>& participant_ranks,
    std::span<const AuthKey> authorization_set);

}  // namespace pelu_propagation::certified_edge
