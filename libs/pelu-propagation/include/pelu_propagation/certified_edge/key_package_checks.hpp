// The checks of a state's FROST public key package before the state is
// trusted: its topology (canonical bytes, the state's threshold, exactly the
// roster's identifiers) and its algebra (the verifying shares are a ranked
// sharing of the group key under every signer set the ranks admit, and no
// stale share can be combined into a signer).
#pragma once

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_types/error.hpp"

namespace pelu_propagation::certified_edge {

// The package decodes, re-encodes to the very bytes stored, carries the
// state's threshold as min_signers, and holds one share per participant
// under the identifier of its auth key.
Result<void> verify_child_public_key_package_topology(const ChildPublicState& state);

// For every accepted signer set of the roster's (identifier, rank)
// coordinates at the state's threshold, the shares interpolate to the group
// key; and the coordinates admit no stale-share composition.
Result<void> verify_child_pkp_algebra_consistency(const ChildPublicState& state);

// The verifying share (33 bytes, compressed) of the participant `package`
// is addressed to.
Result<crypto::ByteArray<33>> target_verifying_share_bytes(const ChildPublicState& state,
                                                           const ForwardSharePackage& package);

}  // namespace pelu_propagation::certified_edge
