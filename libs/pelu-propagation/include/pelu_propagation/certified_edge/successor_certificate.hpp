// Whether an edge from a trusted parent to its child may be trusted: a
// reconfigure edge (members kept, retired or added, shares redealt under the
// same group key) or a substitution edge (one slot handed to a successor).
// The founding edge has no parent and a verifier of its own.
#pragma once

#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"

namespace pelu_propagation::certified_edge {

// On success the certificate is well formed, names `parent`, keeps the
// parent's threshold and group key, partitions the parent roster into kept
// and retired members (kept ones at their ranks), carries a sound key
// package, every attestation is a parent member's valid signature and there
// are enough of them for the edge's kind, and every package entry names
// exactly the returned authorized_contributors. Otherwise the first failed
// check's error.
Result<VerifiedSuccessorCertificate> verify_successor_certificate(
    const SuccessorCertificate& certificate, const CertifiedParentState& parent);

// The child's group key is the parent's (x-only), and every preserved
// participant holds the rank it held in the parent.
Result<void> verify_parent_continuity(const ChildPublicState& child_state,
                                      const CertifiedParentState& parent);

}  // namespace pelu_propagation::certified_edge
