// Refuses a second message from the same sender to the same recipient within
// one round, and any message of another round than the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::dedup {

class DedupTracker {
  public:
    // Empty, at the session's first round.
    explicit DedupTracker(std::uint8_t round) noexcept : round_(round) {}

    std::uint8_t round() const noexcept { return round_; }
    // Forgets every pair and moves to `round`.
    void advance_round(std::uint8_t round);
    // Records (sender, recipient); a broadcast (no recipient) and each
    // directed recipient are separate pairs. Security violation
    // (duplicate_message) for a repeat or a message of another round.
    pelu_types::error::Result<void> check(const AuthKey& sender,
                                          const std::optional<AuthKey>& recipient,
                                          std::uint8_t round);

  private:
    std::uint8_t round_;
    std::set<std::pair<AuthKey, std::optional<AuthKey>>> seen_;
};

}  // namespace pelu_sessions::sessions::dedup
