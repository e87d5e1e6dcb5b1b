// Ceremony nonces built from every participant's random contribution, and the
// checks of who sent a round and to whom.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"

namespace pelu_sessions::sessions {

using pelu_types::error::Operation;
using pelu_types::error::Result;
using pelu_types::message::ProtocolMessage;

// 32 random bytes, wiped when dropped.
using NonceContribution = crypto::SecretArray<32>;
using NonceContributions = std::map<AuthKey, NonceContribution>;

NonceContribution generate_nonce_contribution(crypto::RandomSource& rng = crypto::os_random());

// Round 1, from the own key to everyone, carrying the contribution; no tag yet.
ProtocolMessage build_nonce_broadcast(const AuthKey& own_auth_key,
                                      const NonceContribution& contribution);

struct CollectedNonces {
    NonceContributions contributions;
    // Messages with a recipient, passed through unchanged.
    std::vector<ProtocolMessage> directed;
};

// Gathers the broadcast contributions (a later broadcast of a sender replaces
// its earlier one), adds the own one, and requires one from every expected
// participant. Senders outside the expected set are kept: the caller checks
// the sender set separately.
Result<CollectedNonces> collect_nonce_contributions(std::span<const ProtocolMessage> messages,
                                                    const AuthKey& own_auth_key,
                                                    NonceContribution own_contribution,
                                                    const std::set<AuthKey>& expected,
                                                    Operation operation);

// SHA-256("pelu/session-nonce/v1" ‖ p ‖ base? ‖ (key ‖ contribution) in key
// order): independent of the order in which contributions arrived.
crypto::ByteArray<32> derive_full_nonce(std::uint8_t protocol_byte,
                                        const std::optional<crypto::ByteArray<32>>& base,
                                        const NonceContributions& contributions);

// SHA-256("pelu/partial-nonce/v1" ‖ p ‖ value ‖ sorted keys ‖ extra? ‖
// trailing); the order of `participants` doesn't matter.
crypto::ByteArray<32> compute_partial_nonce(std::uint8_t protocol_byte,
                                            const crypto::ByteArray<32>& value,
                                            std::span<const AuthKey> participants,
                                            const std::optional<crypto::ByteArray<32>>& extra,
                                            crypto::ByteView trailing);

// The distinct senders of a round must be exactly the expected ones.
Result<void> validate_sender_set(const std::set<AuthKey>& expected,
                                 std::span<const ProtocolMessage> messages, std::uint8_t round);

// The message must be addressed to this participant.
Result<void> enforce_directed_to_self(const ProtocolMessage& message, const AuthKey& own_auth_key,
                                      Operation operation, std::uint8_t round);

}  // namespace pelu_sessions::sessions
