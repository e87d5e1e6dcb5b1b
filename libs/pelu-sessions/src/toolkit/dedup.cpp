/*
 * Refuses a second message with the same sender and recipient within one round. The owner must
 * call advance_round before it checks messages of another round.
 */
#include "pelu_sessions/sessions/toolkit/dedup.hpp"

#include <string>

#include "util.hpp"

namespace pelu_sessions::sessions::dedup {

using pelu_types::error::CryptoError;
using pelu_types::error::SecurityViolation;

void DedupTracker::advance_round(std::uint8_t round) {
    seen_.clear();
    round_ = round;
}

pelu_types::error::Result<void> DedupTracker::check(const AuthKey& sender,
                                                    const std::optional<AuthKey>& recipient,
                                                    std::uint8_t round) {
    // The round is tested before anything is recorded, so a refused message leaves seen_
    // unchanged.
    if (round != round_) {
        return std::unexpected(CryptoError(CryptoError::Security{
            SecurityViolation::DuplicateMessage,
            "round mismatch: tracker at round " + std::to_string(round_) + ", message at round " +
                std::to_string(round) + "; call advance_round() first",
            detail::prefix(sender), round}));
    }
    // The insertion both tests and records. A missing recipient is a value of its own, so one
    // sender may have one such message and one to each recipient.
    if (!seen_.emplace(sender, recipient).second) {
        return std::unexpected(CryptoError(
            CryptoError::Security{SecurityViolation::DuplicateMessage, "duplicate message received",
                                  detail::prefix(sender), round}));
    }
    return {};
}

}  // namespace pelu_sessions::sessions::dedup
