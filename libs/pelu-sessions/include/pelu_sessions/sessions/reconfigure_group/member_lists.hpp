// Small per-item steps that the preparation and the founding's finalize run
// over lists of members and packages: ranked rosters and FROST identifiers
// from lists of auth keys, and the publication records of a founding's
// forward-share packages.
#pragma once

#include <span>
#include <vector>

#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "quorix_core/identifier.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::error::Result;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::PackagePublicationRecord;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::types::keyshare::PartyRank;

// (key, the share's rank for that key) for each key in order; a key the share
// does not rank gets rank 0.
std::vector<PartyRank> ranked_roster(std::span<const AuthKey> auth_keys, const KeyShare& share);

// Each key's FROST identifier, in order; the first key that gives none ends
// the list with its error.
Result<std::vector<quorix_core::identifier::Identifier>> frost_identifiers(
    std::span<const AuthKey> auth_keys);

// One record per package, in order: keyed by (child state id, the package's
// target), with the package's hash and not yet stored durably. The first
// package whose hash fails ends the list with its error.
Result<std::vector<PackagePublicationRecord>> package_publication_records(
    std::span<const ForwardSharePackage> packages, const StateId& child_state_id);

}  // namespace pelu_sessions::sessions::reconfigure_group
