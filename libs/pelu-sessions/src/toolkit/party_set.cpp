/*
 * Builds a party set from ranked keys in whatever order they come, or reports the first rule they
 * break. Size limits are tested first, then the keys are parsed as P-256 points and sorted, and
 * then duplicates, single ranks and the rank structure are checked. A finished set therefore holds
 * distinct keys in ascending byte order.
 */
#include "pelu_sessions/sessions/toolkit/party_set.hpp"

#include <algorithm>
#include <string>

#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::party_set {

using pelu_types::error::CryptoError;

using detail::invalid;

pelu_types::error::Result<PartySet> PartySet::validate_and_build(std::span<const RankedKey> entries,
                                                                 std::uint16_t threshold) {
    const std::size_t n = entries.size();
    const std::string t = std::to_string(threshold);
    if (threshold < 2) {
        return invalid("threshold", "threshold must be >= 2", std::nullopt, ">= 2", t);
    }
    if (n > kMaxGroupSize) {
        const std::string max = std::to_string(kMaxGroupSize);
        return invalid("party_set", "group size " + std::to_string(n) + " exceeds maximum " + max,
                       std::nullopt, "<= " + max, std::to_string(n));
    }
    // As the threshold is at least 2 here, this also refuses an empty list.
    if (n < threshold) {
        return invalid("party_set",
                       "group size " + std::to_string(n) + " is less than threshold " + t,
                       std::nullopt, ">= " + t, std::to_string(n));
    }

    std::vector<PartyMember> members;
    members.reserve(n);
    for (const auto& [key, rank] : entries) {
        auto point = crypto::p256::PublicKey::from_sec1(key);
        if (!point) {
            const std::string p = detail::prefix(key);
            return invalid("auth_key",
                           "invalid P-256 point for auth key " + p + ": signature error", p,
                           "valid compressed P-256 point", "invalid point");
        }
        members.emplace_back(std::move(*point), rank);
    }
    // Sorting makes the member order independent of the caller's and puts equal keys side by side,
    // which the duplicate search below relies on when it compares neighbours only.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.auth_key_bytes() < b.auth_key_bytes();
    });
    for (std::size_t i = 1; i < members.size(); ++i) {
        const AuthKey key = members[i].auth_key_bytes();
        if (key == members[i - 1].auth_key_bytes()) {
            const std::string p = detail::prefix(key);
            return invalid("auth_keys", "duplicate auth key " + p, p, "unique auth keys",
                           "duplicate found");
        }
    }
    // Ranks run from 0 to threshold - 1: with threshold 3, rank 2 passes and rank 3 is refused.
    for (const auto& m : members) {
        if (m.rank() >= threshold) {
            const std::string p = detail::prefix(m.auth_key_bytes());
            const std::string r = std::to_string(m.rank());
            return invalid("party_set",
                           "party " + p + " has rank " + r + " but maximum rank for threshold " +
                               t + " is " + std::to_string(threshold - 1),
                           p, "rank < " + t, "rank " + r);
        }
    }

    // Both lists are taken from the sorted members and not from entries, so an error text shows
    // the ranks in key order.
    std::vector<RankedKey> sorted;
    std::vector<std::uint8_t> ranks;
    for (const auto& m : members) {
        sorted.emplace_back(m.auth_key_bytes(), m.rank());
        ranks.push_back(m.rank());
    }
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(sorted);
    if (!params) return std::unexpected(params.error());
    if (auto ok = detail::check_rank_structure("party_set", *params, ranks, threshold); !ok) {
        return std::unexpected(ok.error());
    }
    return PartySet(std::move(members), threshold);
}

// Searches linearly and returns nullptr when no member has the key. The pointer leads into
// members_, so it must not outlive the set.
const PartyMember* PartySet::member_by_auth_key(const AuthKey& auth_key) const noexcept {
    for (const auto& m : members_) {
        if (m.auth_key_bytes() == auth_key) return &m;
    }
    return nullptr;
}

}  // namespace pelu_sessions::sessions::party_set
