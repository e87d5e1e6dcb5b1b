// An edge checked against the parent as a device mostly holds it: the public
// state of the previous head. Beyond the certificate itself, what must carry
// over from parent to child is checked: the epoch advances by one, the wallet
// commitments stay, tombstones grow by exactly this edge's retirements and
// kept members keep their recovery keys.
#pragma once

#include "pelu_propagation/certified_edge/helpers.hpp"

namespace pelu_propagation::certified_edge {

// The parent state is validated in full on the way (see
// CertifiedParentState::from_public_state). The caller still compares the
// returned certificate's child state id with the state it expects.
Result<VerifiedSuccessorCertificate> verify_successor_certificate_with_public_parent(
    const SuccessorCertificate& certificate, const ChildPublicState& parent_state);

}  // namespace pelu_propagation::certified_edge
