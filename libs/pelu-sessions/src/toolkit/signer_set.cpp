/*
 * Builds a signer set from ranked keys and keeps them in the caller's order. Duplicates and a lack
 * of signers are refused first, then each key gets its P-256 point and its rank is tested, and
 * last the rank structure is checked as a whole. The points found on the way are stored with the
 * set.
 */
#include "pelu_sessions/sessions/toolkit/signer_set.hpp"

#include <algorithm>
#include <string>

#include "crypto/p256.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::signer_set {

using pelu_types::error::CryptoError;

using detail::invalid;

// With an empty map no key is known beforehand, so each one is decoded from its SEC1 bytes.
pelu_types::error::Result<SignerSet> SignerSet::create(std::vector<RankedKey> entries,
                                                       std::uint16_t threshold) {
    return create(std::move(entries), threshold, {});
}

// A key found in `parsed` skips decoding, and its point is used without being compared with the
// key, so the caller must pair them correctly.
pelu_types::error::Result<SignerSet> SignerSet::create(
    std::vector<RankedKey> entries, std::uint16_t threshold,
    const std::map<AuthKey, crypto::p256::PublicKey>& parsed) {
    const std::size_t n = entries.size();
    const std::string t = std::to_string(threshold);

    // A sorted copy is used because entries must keep its order. Keys A, B, A sort to A, A, B and
    // leave 2 distinct ones out of 3, which is refused.
    std::vector<AuthKey> keys;
    for (const auto& [key, rank] : entries) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    const auto distinct =
        static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    if (distinct != n) {
        return invalid("signer_set", "duplicate auth keys", std::nullopt,
                       std::to_string(n) + " unique auth keys",
                       std::to_string(distinct) + " unique auth keys");
    }
    if (n < threshold) {
        return invalid("signer_set",
                       std::to_string(n) + " participants is fewer than threshold " + t,
                       std::nullopt, ">= " + t + " participants", std::to_string(n));
    }
    std::map<AuthKey, crypto::p256::PublicKey> parsed_keys;
    for (const auto& [key, rank] : entries) {
        const std::string p = detail::prefix(key);
        auto known = parsed.find(key);
        auto point = known != parsed.end() ? crypto::Result<crypto::p256::PublicKey>(known->second)
                                           : crypto::p256::PublicKey::from_sec1(key);
        if (!point) {
            return invalid("auth_key", "invalid P-256 point for signer " + p + ": signature error",
                           p, "valid compressed P-256 point", "invalid SEC1 point");
        }
        parsed_keys.insert_or_assign(key, std::move(*point));
        // Threshold 2 admits ranks 0 and 1. With threshold 0 every rank fails, and the text gives
        // -1 as the maximum.
        if (rank >= threshold) {
            const std::string r = std::to_string(rank);
            // Signed: a signer set may be built with threshold 0.
            const std::string max = std::to_string(static_cast<int>(threshold) - 1);
            return invalid("signer_set",
                           "party " + p + " has rank " + r + " but maximum rank for threshold " +
                               t + " is " + max,
                           p, "rank < " + t, "rank " + r);
        }
    }

    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(entries);
    if (!params) return std::unexpected(params.error());
    std::vector<std::uint8_t> ranks;
    for (const auto& [key, rank] : entries) ranks.push_back(rank);
    if (auto ok = detail::check_rank_structure("signer_set", *params, ranks, threshold); !ok) {
        return std::unexpected(ok.error());
    }
    // The entries are moved only here, since all the checks above still read them.
    return SignerSet(std::move(entries), threshold, std::move(parsed_keys));
}

}  // namespace pelu_sessions::sessions::signer_set
