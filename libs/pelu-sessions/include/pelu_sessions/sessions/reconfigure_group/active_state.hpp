// Loading the active certified state, and the one check that ties a key
// share to a certified state: every share that is loaded for a head, kept as
// the parent of a reconfiguration or freshly built for a child passes it, so
// a device never signs with a share that belongs to another state.
//
// Errors name the share's owner by its key prefix. A chain code derives the
// relay room's signing key, so it never appears in an error text: where one
// must be named, its fingerprint ("sha256:" and eight hex digits of its
// SHA-256) stands in for it.
#pragma once

#include <string>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/keyshare.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::ActiveCertifiedState;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::types::stored_certified_state::StoredCertifiedStatePayload;

// The device's share of its active state: the state's own check of the
// stored share (ActiveCertifiedState::load_key_share), then
// validate_key_share_matches_child_public_state against the state. On a
// failure the share read is wiped.
pelu_types::error::Result<KeyShare> load_active_certified_state_key_share(
    const ActiveCertifiedState& active);

// The active state of a stored payload, returned only once its key share has
// been read and passed both checks above; the share itself is wiped, since
// loading a state only has to prove that the share still matches it.
pelu_types::error::Result<ActiveCertifiedState> load_active_certified_state_from_storage_payload(
    const StoredCertifiedStatePayload& payload);

// The share belongs to the child state. Checks in order, the first failure
// returned; all but the first have context "pending_key_share" and party the
// hex prefix of the share's own auth key:
//  1. validate_frost_payload of the share (its error unchanged; the key
//     material it decodes is wiped at once);
//  2. the child's auth keys in roster order equal the share's roster;
//  3. threshold;  4. chain code (both absent, or equal; shown as
//     fingerprints);  5. group epoch;  6. party count;
//  7. the share carries party ranks;  8. they equal the child's
//     (auth key, rank) list in roster order;
//  9. the share's owner is a child participant;
// 10. the public key package in the share's FROST data is the child's, byte
//     for byte.
pelu_types::error::Result<void> validate_key_share_matches_child_public_state(
    const KeyShare& share, const ChildPublicState& child);

using pelu_types::types::keyshare::chain_code_fingerprint;

namespace detail {
// Checks 2 to 10 on their own. Check 1 derives the share's FROST identifier
// from its own auth key and requires the identifiers of its roster to be
// those of its public package, so after it the party-count and owner checks
// could only fail through a hash collision; the tests reach them here.
pelu_types::error::Result<void> validate_key_share_metadata_matches_child_public_state(
    const KeyShare& share, const ChildPublicState& child);
}  // namespace detail

}  // namespace pelu_sessions::sessions::reconfigure_group
