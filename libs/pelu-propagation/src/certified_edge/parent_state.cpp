/*
 * Builds the parent side of an edge check: sorted auth keys, a rank for each, the x-only group
 * key, the state id and the threshold, with the members' verifying shares as an optional addition.
 * A parent can be made from separate values through create, which attaches no shares, or from a
 * complete public state, which is checked first and then passed through create and
 * with_parent_public_state. Later verifiers rely on the key order set here, and substitution edges
 * cannot be verified without the shares.
 */
#include "pelu_propagation/certified_edge/parent_state.hpp"

#include <algorithm>

#include "certified_edge/errors.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_propagation/auth_key_ring.hpp"
#include "pelu_propagation/certified_edge/key_package_checks.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using pelu_types::error::SerializationDirection;

// Accepts keys and ranks in any order and checks them against each other. Nothing here ties the
// group key or state id to the keys; from_public_state gets them from one checked state, while a
// direct caller must vouch for them.
Result<CertifiedParentState> CertifiedParentState::create(
    const StateId& state_id, std::uint16_t threshold, std::vector<AuthKey> auth_keys,
    const crypto::ByteArray<32>& group_public_key,
    std::vector<std::pair<AuthKey, std::uint8_t>> participant_ranks) {
    if (threshold == 0) {
        return invalid("threshold", "parent threshold must be >= 1", std::nullopt, ">= 1", "0");
    }
    // The sorted order must be kept for the life of the object: the coverage test below walks the
    // keys beside the ordered rank map, and verify_substitution_authorization runs binary searches
    // on them.
    std::sort(auth_keys.begin(), auth_keys.end());
    // The ring proves every key a valid P-256 point and no point listed twice
    // (in any encoding); it is not kept.
    if (auto ring = auth_key_ring::AuthKeyRing::create(std::span<const AuthKey>(auth_keys));
        !ring) {
        return std::unexpected(ring.error());
    }
    // A threshold equal to the number of keys is allowed: three keys accept thresholds 1 to 3 and
    // refuse 4.
    if (auth_keys.size() < threshold) {
        return invalid("threshold", "parent threshold exceeds auth-key count", std::nullopt,
                       "<= " + std::to_string(auth_keys.size()), std::to_string(threshold));
    }
    std::map<AuthKey, std::uint8_t> ranks;
    // If a key occurs twice in the input, the later rank replaces the earlier one and the map
    // counts the key once.
    for (const auto& [key, rank] : participant_ranks) ranks.insert_or_assign(key, rank);
    // Equal sizes alone would not do. Keys A, B, C with ranks for A, B, D agree on three entries,
    // and only the pairwise walk finds that C and D differ.
    const bool covered =
        ranks.size() == auth_keys.size() &&
        std::equal(ranks.begin(), ranks.end(), auth_keys.begin(),
                   [](const auto& entry, const AuthKey& key) { return entry.first == key; });
    if (!covered) {
        return invalid("participant_ranks", "rank map must cover exactly the parent auth-key set",
                       std::nullopt, "one rank per parent auth key", "coverage mismatch");
    }

    // The object is filled only after every check has passed, so a half-checked parent is never
    // returned.
    CertifiedParentState parent;
    parent.auth_keys_ = std::move(auth_keys);
    parent.state_id_ = state_id;
    parent.group_public_key_ = group_public_key;
    parent.participant_ranks_ = std::move(ranks);
    parent.threshold_ = threshold;
    return parent;
}

// Puts the state through its own validation, the package topology check and the algebra check, in
// that order, before any value is taken from it. A public state used as a parent thus meets the
// same package rules as a child.
Result<CertifiedParentState> CertifiedParentState::from_public_state(
    const ChildPublicState& state) {
    if (auto ok = state.validate(); !ok) return std::unexpected(ok.error());
    if (auto ok = verify_child_public_key_package_topology(state); !ok)
        return std::unexpected(ok.error());
    if (auto ok = verify_child_pkp_algebra_consistency(state); !ok)
        return std::unexpected(ok.error());

    auto package = load_child_public_key_package(state);
    if (!package) return std::unexpected(package.error());
    auto key_bytes = internal::serialize_element(package->verifying_key().element(),
                                                 "frost-verifying-key", "parent group key");
    if (!key_bytes) return std::unexpected(key_bytes.error());
    auto key_point = point_from_compressed(*key_bytes, "verifying_key");
    if (!key_point) return std::unexpected(key_point.error());
    // The package holds the group key as a compressed point, but the parent keeps just the 32-byte
    // x coordinate, the form in which child keys are later compared with it.
    auto group_public_key = x_only_of(*key_point, "verifying_key");
    if (!group_public_key) return std::unexpected(group_public_key.error());

    std::vector<AuthKey> auth_keys;
    std::vector<std::pair<AuthKey, std::uint8_t>> ranks;
    auth_keys.reserve(state.participants().size());
    ranks.reserve(state.participants().size());
    for (const auto& p : state.participants()) {
        auth_keys.push_back(p.auth_key());
        ranks.emplace_back(p.auth_key(), p.rank());
    }

    auto state_id = state.state_id();
    if (!state_id) return std::unexpected(state_id.error());
    auto parent = create(*state_id, state.threshold(), std::move(auth_keys), *group_public_key,
                         std::move(ranks));
    if (!parent) return std::unexpected(parent.error());
    // The call consumes the parent, hence the move. The state id is computed again there and
    // matches, since create was given the id of this same state.
    return std::move(*parent).with_parent_public_state(state);
}

// Callable only on an rvalue, so the caller goes on with the returned object. The shares are
// attached at the very end, after the state id, the group key and each member's share have been
// checked.
Result<CertifiedParentState> CertifiedParentState::with_parent_public_state(
    const ChildPublicState& state) && {
    auto id = state.state_id();
    if (!id) return std::unexpected(id.error());
    // A parent from create has no tie to the state passed in here. Without this comparison, shares
    // of some other state could be attached, and possession signatures would then be checked
    // against the wrong keys.
    if (*id != state_id_) {
        return invalid("parent_public_state",
                       "verifying-share source is not the trusted parent state", std::nullopt,
                       state_id_.debug_string(), id->debug_string());
    }

    auto package = PublicKeyPackage::deserialize(state.public_key_package());
    if (!package) {
        return internal::serialization(
            SerializationDirection::Deserialize, "frost-public-key-package",
            "failed to deserialize parent PublicKeyPackage: " + package.error().to_string());
    }
    auto key_bytes = internal::serialize_element(package->verifying_key().element(),
                                                 "frost-verifying-key", "parent group key");
    if (!key_bytes) return std::unexpected(key_bytes.error());
    // The compressed key has 33 bytes, one prefix byte and 32 bytes of x coordinate. Starting at
    // the second byte lines it up with the x-only key, so the parity in the prefix plays no part.
    if (!std::equal(group_public_key_.begin(), group_public_key_.end(), key_bytes->begin() + 1)) {
        return invalid("public_key_package",
                       "parent PublicKeyPackage group key diverges from the parent state",
                       std::nullopt, hex_prefix(group_public_key_), hex_prefix(*key_bytes));
    }

    // Collected in a local map keyed by auth key, while the package is keyed by identifier. The
    // loop runs over the parent's keys, so each member must have a share and any other package
    // entry is left out.
    VerifyingShares shares;
    for (const auto& key : auth_keys_) {
        auto identifier = pelu_dkg::auth_key_to_identifier(key);
        if (!identifier) return std::unexpected(identifier.error());
        const auto share = package->verifying_shares().find(*identifier);
        if (share == package->verifying_shares().end()) {
            return invalid("public_key_package",
                           "parent PublicKeyPackage is missing a participant verifying share",
                           hex_prefix(key), "verifying share present", "missing");
        }
        auto bytes = internal::serialize_element(share->second, "frost-verifying-share",
                                                 "parent verifying share");
        if (!bytes) return std::unexpected(bytes.error());
        shares.emplace(key, *bytes);
    }
    parent_verifying_shares_ = std::move(shares);
    return std::move(*this);
}

}  // namespace pelu_propagation::certified_edge
