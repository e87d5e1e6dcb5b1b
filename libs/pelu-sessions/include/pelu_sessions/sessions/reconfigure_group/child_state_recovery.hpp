// Adopting a certified child state on a device that took no part in the
// reconfiguration: its new share reached it in a forward-share package sealed
// to its recovery key. The certificate is verified against the state the
// device trusts before the package is looked at, and the package must be the
// one the child committed for this device before the recovery secret is
// used. The device core's activation of a member recovered by delivery calls
// this; the caller commits the pending certified state it returns.
#pragma once

#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

// Only a "ve-capsule-secp256k1-v1" child carries packages a member can
// recover from. Otherwise (the construction's parse error first) context
// "package_construction_id", "unsupported reconfiguration package
// construction \"<name>\" for target recovery", expected "target-recovery
// supported package construction", got the construction's name.
pelu_types::error::Result<void> validate_supported_target_recovery_package_construction(
    const pelu_types::types::certified_state::ChildPublicState& child);

// In order, the first error returned unchanged: the certificate verifies
// against `parent` (verify_successor_certificate); its child's construction
// is supported (above); the package is the one the child's manifest commits
// for a member of its roster, under the edge's contributors
// (validated_recovery_target); the share opens from the package with
// `recovery_secret` (32 bytes); the share belongs to the child, and the
// pending certified state is assembled with `recovery_key_reference`. The
// copies of the secret and every share read are wiped on every path.
pelu_types::error::Result<pelu_types::types::stored_certified_state::PendingCertifiedState>
recover_reconfigure_group_child_state(
    const pelu_types::types::certified_state::SuccessorCertificate& certificate,
    const pelu_types::types::certified_state::ForwardSharePackage& package,
    const pelu_propagation::certified_edge::CertifiedParentState& parent,
    crypto::ByteView recovery_secret,
    std::optional<std::string> recovery_key_reference = std::nullopt);

}  // namespace pelu_sessions::sessions::reconfigure_group
