// Small helpers of the toolkit's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/session.hpp"

namespace pelu_sessions::detail {

// Error texts name a party by this hex prefix and not by its whole key.
inline std::string prefix(const sessions::AuthKey& key) {
    return pelu_types::session::auth_key_hex_prefix(key);
}

// "[0, 1, 1]"
template <class Range>
std::string rank_list(const Range& ranks) {
    // The separator goes before each element but the first, so an empty range gives "[]".
    std::string out = "[";
    bool first = true;
    for (auto r : ranks) {
        if (!first) out += ", ";
        out += std::to_string(static_cast<unsigned>(r));
        first = false;
    }
    return out + "]";
}

// The returned std::unexpected converts to a Result of whatever value type the caller has, so a
// check can end with `return invalid(...)` directly.
inline std::unexpected<pelu_types::error::CryptoError> invalid(
    std::string field, std::string message, std::optional<std::string> party = std::nullopt,
    std::optional<std::string> expected = std::nullopt,
    std::optional<std::string> got = std::nullopt) {
    return std::unexpected(pelu_types::error::CryptoError::validation(
        std::move(field), std::move(message), std::move(party), std::move(expected),
        std::move(got)));
}

// An absent value means that no effective threshold was found, and it must still be printable in
// the error.
inline std::string effective_text(const std::optional<std::size_t>& e) {
    return e ? std::to_string(*e) : std::string("none");
}

// The rank checks a party set and a signer set share: Tassa's rule, then the
// effective threshold must be exactly the declared one. `field` names the set
// in the error.
inline pelu_types::error::Result<void> check_rank_structure(const std::string& field,
                                                            pelu_math::birkhoff::Parameters params,
                                                            std::span<const std::uint8_t> ranks,
                                                            std::uint16_t threshold) {
    const std::string t = std::to_string(threshold);
    const std::string rank_text = rank_list(ranks);
    // By the rule quoted below, ranks 0, 1, 1 pass, since 0 <= 0, 1 <= 1 and 1 <= 2. Ranks 1, 1, 2
    // fail at index 0, because no party has rank 0.
    if (!pelu_math::birkhoff::check_valid(params)) {
        return invalid(field, "ranks " + rank_text + " violate Tassa authorization rule",
                       std::nullopt, "sorted rank[i] <= i for all i", "ranks: " + rank_text);
    }
    const auto e = pelu_math::birkhoff::effective_threshold(params, threshold);
    // The threshold is wrapped in an optional so that an empty result compares unequal to every
    // number, 0 included. One test thus refuses both a missing and a differing effective
    // threshold.
    if (e != std::optional<std::size_t>(threshold)) {
        return invalid(field,
                       "ranks " + rank_text + " imply effective threshold " + effective_text(e) +
                           ", not declared threshold " + t,
                       std::nullopt, "effective threshold = " + t,
                       "effective threshold = " + effective_text(e));
    }
    return {};
}

}  // namespace pelu_sessions::detail
