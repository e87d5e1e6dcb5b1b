/*
 * Makes sure that a stored key share fits the certified public state it is used with. Loading from
 * a storage payload first yields the active state, then loads its share, which goes through the
 * FROST payload check and a field-by-field comparison with the child state. An error at any step
 * is returned in place of the state or share, and a share that fails the comparison is wiped
 * first.
 */
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/declassify.hpp"
#include "crypto/sha256.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/cbor.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

using pelu_propagation::certified_edge::debug_auth_keys;
using pelu_propagation::certified_edge::debug_bytes;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::types::keyshare::hex_prefix;
using RankEntry = pelu_types::cbor::RankEntry;

// "None" or "Some(sha256:0a1b2c3d)".
std::string optional_chain_code_text(const std::optional<crypto::ByteArray<32>>& code) {
    return code ? "Some(" + chain_code_fingerprint(*code) + ")" : std::string("None");
}

// "[([2, 17, …], ShareRank(0)), …]".
std::string rank_entries_text(const std::vector<RankEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out += ", ";
        out += "(" + debug_bytes(entries[i].auth_key) + ", " + entries[i].rank.debug_string() + ")";
    }
    return out + "]";
}

// Whether a code is present is compared openly, and just the bytes go through the constant-time
// path. Two absent codes count as equal; one absent and one present do not.
bool same_chain_code(const std::optional<crypto::ByteArray<32>>& a,
                     const std::optional<crypto::ByteArray<32>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Compared in constant time; whether the two are equal is the public
    // verdict of the check.
    return crypto::declassified(crypto::ct_equal(*a, *b));
}

}  // namespace

// The FROST payload is validated first, so the metadata comparison, which extracts the public key
// package from the same share, works on a share whose payload has passed.
Result<void> validate_key_share_matches_child_public_state(const KeyShare& share,
                                                           const ChildPublicState& child) {
    {
        // The packages it decodes are dropped at the end of this block; the
        // key package's signing share wipes itself.
        auto payload = protocol::frost::validate_frost_payload(share);
        if (!payload) return std::unexpected(std::move(payload.error()));
    }
    return detail::validate_key_share_metadata_matches_child_public_state(share, child);
}

namespace detail {

// Compares the share with the child state and returns the first mismatch, with the child's value
// as expected and the share's as got. Lists are compared position by position, so keys A, B
// against B, A are a mismatch. This function does not validate the FROST payload; the caller above
// does that first.
Result<void> validate_key_share_metadata_matches_child_public_state(const KeyShare& share,
                                                                    const ChildPublicState& child) {
    const std::string party = hex_prefix(share.own_auth_key);
    auto mismatch = [&](std::string message, std::string expected, std::string got) {
        return std::unexpected(CryptoError::validation("pending_key_share", std::move(message),
                                                       party, std::move(expected), std::move(got)));
    };
    const auto& members = child.participants();

    std::vector<AuthKey> roster;
    roster.reserve(members.size());
    for (const auto& m : members) roster.push_back(m.auth_key());
    if (roster != share.auth_keys) {
        return mismatch("local child share auth-key roster does not match child_public_state",
                        debug_auth_keys(roster), debug_auth_keys(share.auth_keys));
    }
    if (share.threshold != child.threshold()) {
        return mismatch("local child share threshold does not match child_public_state",
                        std::to_string(child.threshold()), std::to_string(share.threshold));
    }
    if (!same_chain_code(child.chain_code(), share.chain_code)) {
        return mismatch("local child share chain_code does not match child_public_state",
                        optional_chain_code_text(child.chain_code()),
                        optional_chain_code_text(share.chain_code));
    }
    if (share.group_epoch != child.group_epoch()) {
        return mismatch("local child share group_epoch does not match child_public_state",
                        std::to_string(child.group_epoch()), std::to_string(share.group_epoch));
    }
    // total_parties is a field of its own, so a share listing the right 3 keys but a count of 2
    // passes the roster test and fails here.
    if (share.total_parties != members.size()) {
        return mismatch("local child share party count does not match child_public_state",
                        std::to_string(members.size()), std::to_string(share.total_parties));
    }
    // Ranks are required even when all of them are zero, and this test must precede the
    // dereference of party_ranks below.
    if (!share.party_ranks) {
        return mismatch("local child share must carry explicit certified party_ranks",
                        "exact child topology", "missing party_ranks");
    }
    std::vector<RankEntry> topology;
    topology.reserve(members.size());
    for (const auto& m : members)
        topology.push_back({m.auth_key(), pelu_types::types::share_rank::ShareRank(m.rank())});
    if (*share.party_ranks != topology) {
        return mismatch("local child share party_ranks do not match child_public_state",
                        rank_entries_text(topology), rank_entries_text(*share.party_ranks));
    }
    // The roster match covers auth_keys, not own_auth_key, which is a separate field and could
    // name a key outside the roster.
    if (std::none_of(members.begin(), members.end(),
                     [&](const auto& m) { return m.auth_key() == share.own_auth_key; })) {
        return mismatch("local child share owner is not present in child_public_state",
                        "own_auth_key present in child roster", "absent");
    }
    // A failed extraction returns its own error rather than a mismatch. The packages are compared
    // in full, though the message shows prefixes.
    auto package = protocol::frost::extract_public_key_package_bytes(share);
    if (!package) return std::unexpected(std::move(package.error()));
    if (*package != child.public_key_package()) {
        return mismatch("local child share public key package does not match child_public_state",
                        hex_prefix(child.public_key_package()), hex_prefix(*package));
    }
    return {};
}

}  // namespace detail

// Hands out the share only after it has matched the active state's child. On a mismatch the share
// is wiped before the error is returned, and the caller gets no key material.
Result<KeyShare> load_active_certified_state_key_share(const ActiveCertifiedState& active) {
    auto share = active.load_key_share();
    if (!share) return std::unexpected(std::move(share.error()));
    if (auto ok =
            validate_key_share_matches_child_public_state(*share, active.child_public_state());
        !ok) {
        share->wipe();
        return std::unexpected(std::move(ok.error()));
    }
    return std::move(*share);
}

// Loads the share just to prove that the stored state and share belong together, then returns the
// state alone. A caller that needs the share loads it again through the function above.
Result<ActiveCertifiedState> load_active_certified_state_from_storage_payload(
    const StoredCertifiedStatePayload& payload) {
    auto active = payload.load_active_state();
    if (!active) return std::unexpected(std::move(active.error()));
    // The share is wiped when it goes out of scope, on every path.
    auto share = load_active_certified_state_key_share(*active);
    if (!share) return std::unexpected(std::move(share.error()));
    return std::move(*active);
}

}  // namespace pelu_sessions::sessions::reconfigure_group
