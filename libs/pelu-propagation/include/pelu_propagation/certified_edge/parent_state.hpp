// The trusted parent of an edge, condensed and already checked: its state id,
// threshold, members' auth keys and ranks, its FROST group key and, when
// built from the parent's public state, the members' verifying shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_types/error.hpp"

namespace pelu_propagation::certified_edge {

class CertifiedParentState {
public:
    using VerifyingShares = std::map<AuthKey, crypto::ByteArray<33>>;

    // From parts the caller already trusts. The auth keys may come in any
    // order; they must be valid, distinct P-256 points, at least `threshold`
    // (which is at least 1) of them, and the rank pairs must name exactly
    // them (a key named twice keeps its last rank). No verifying shares.
    static Result<CertifiedParentState> create(
        const StateId& state_id, std::uint16_t threshold, std::vector<AuthKey> auth_keys,
        const crypto::ByteArray<32>& group_public_key,
        std::vector<std::pair<AuthKey, std::uint8_t>> participant_ranks);

    // From a public state, validated in full on the way (the state itself,
    // its key package's topology and algebra); with verifying shares.
    static Result<CertifiedParentState> from_public_state(const ChildPublicState& state);

    // This parent with the verifying shares of `state`, which must be this
    // very parent state (same id, same group key, a share for every member).
    Result<CertifiedParentState> with_parent_public_state(const ChildPublicState& state) &&;

    // Member auth key → its compressed verifying share; only after
    // from_public_state or with_parent_public_state.
    const std::optional<VerifyingShares>& parent_verifying_shares() const noexcept {
        return parent_verifying_shares_;
    }
    // Strictly ascending bytewise.
    const std::vector<AuthKey>& auth_keys() const noexcept { return auth_keys_; }
    const StateId& state_id() const noexcept { return state_id_; }
    // x-only.
    const crypto::ByteArray<32>& group_public_key() const noexcept { return group_public_key_; }
    // Keyed by exactly auth_keys().
    const std::map<AuthKey, std::uint8_t>& participant_ranks() const noexcept {
        return participant_ranks_;
    }
    std::uint16_t threshold() const noexcept { return threshold_; }

private:
    CertifiedParentState() = default;

    std::optional<VerifyingShares> parent_verifying_shares_;
    std::vector<AuthKey> auth_keys_;
    StateId state_id_;
    crypto::ByteArray<32> group_public_key_{};
    std::map<AuthKey, std::uint8_t> participant_ranks_;
    std::uint16_t threshold_ = 0;
};

}  // namespace pelu_propagation::certified_edge
