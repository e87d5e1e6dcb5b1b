// Checked values at the ends of a reconfiguration's attestation that the
// preparation, the recovery path and the founding share: this device's
// pending child share, checked against the child state it is for, and the
// child state's tombstones.
#pragma once

#include <span>
#include <vector>

#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/stored_keyshare.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::stored_keyshare::PendingKeyShare;

// The pending share read back from its stored bytes, checked with
// validate_key_share_matches_child_public_state and encoded afresh; the
// first error of the three steps is returned. The pending share given, the
// bytes read and the share are wiped on every path.
pelu_types::error::Result<PendingKeyShare> validate_local_child_share(
    PendingKeyShare pending, const ChildPublicState& child);

// The child's tombstones: the parent's, which must be pairwise different
// (context "parent_tombstoned_logical_ids", "parent tombstones must be
// unique", expected "unique parent tombstones", got "duplicate parent
// tombstone"), joined by the identities that leave (repeats merge), in
// ascending order.
pelu_types::error::Result<std::vector<LogicalIdentityId>> successor_tombstones(
    std::span<const LogicalIdentityId> parent_tombstones,
    std::span<const LogicalIdentityId> retired_logical_ids);

}  // namespace pelu_sessions::sessions::reconfigure_group
