/*
 * Holds the helpers that multi-party sessions share: making and collecting nonce contributions,
 * hashing nonces, and checking who sent a round's messages. The functions keep no state of their
 * own. A partial nonce comes from values known before the first message, and the full nonce from
 * the contributions that round 1 brings; refresh and signing authenticate their messages under the
 * first and then the second. Both hashes begin with a label and the protocol byte, which separates
 * the two kinds of nonce and the protocols.
 */
#include "pelu_sessions/sessions.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/sha256.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions {

using pelu_types::error::CryptoError;
using pelu_types::error::SecurityViolation;

namespace {
// Two different labels keep a session nonce and a partial nonce from hashing the same input.
// Changing either text changes the nonces, and peers with the old text would no longer agree.
constexpr std::string_view kSessionNonceLabel = "pelu/session-nonce/v1";
constexpr std::string_view kPartialNonceLabel = "pelu/partial-nonce/v1";
}  // namespace

NonceContribution generate_nonce_contribution(crypto::RandomSource& rng) {
    NonceContribution c;
    rng.fill(c.span());
    return c;
}

// The recipient stays unset, and collect_nonce_contributions reads that as a broadcast.
ProtocolMessage build_nonce_broadcast(const AuthKey& own_auth_key,
                                      const NonceContribution& contribution) {
    ProtocolMessage m;
    m.round = 1;
    m.sender = own_auth_key;
    m.data.assign(contribution.view().begin(), contribution.view().end());
    return m;
}

Result<CollectedNonces> collect_nonce_contributions(std::span<const ProtocolMessage> messages,
                                                    const AuthKey& own_auth_key,
                                                    NonceContribution own_contribution,
                                                    const std::set<AuthKey>& expected,
                                                    Operation operation) {
    // own_contribution is owned here, so it is wiped on every return path.
    CollectedNonces out;
    // Messages with a recipient are set aside unread for the caller; the others must be exactly 32
    // bytes, which the copy into the fixed array relies on.
    for (const auto& m : messages) {
        if (m.recipient) {
            out.directed.push_back(m);
            continue;
        }
        if (m.data.size() != 32) {
            return std::unexpected(CryptoError(CryptoError::OperationFailed{
                operation,
                "nonce contribution from " + detail::prefix(m.sender) + " is " +
                    std::to_string(m.data.size()) + " bytes, expected 32",
                std::nullopt, std::nullopt}));
        }
        crypto::ByteArray<32> bytes{};
        std::copy(m.data.begin(), m.data.end(), bytes.begin());
        out.contributions.insert_or_assign(m.sender, NonceContribution(bytes));
        // The map now holds its own copy, so the one on the stack is erased.
        crypto::wipe(bytes);
    }
    // The own value goes in last, so a message that names the local key cannot replace it.
    out.contributions.insert_or_assign(own_auth_key, std::move(own_contribution));
    for (const auto& key : expected) {
        if (!out.contributions.contains(key)) {
            return std::unexpected(CryptoError(CryptoError::Security{
                SecurityViolation::Authentication,
                "missing nonce contribution from expected participant", detail::prefix(key), 1}));
        }
    }
    return out;
}

// Parties that hold the same contributions get the same nonce, and one changed contribution
// changes it. An absent base adds no bytes to the hash.
crypto::ByteArray<32> derive_full_nonce(std::uint8_t protocol_byte,
                                        const std::optional<crypto::ByteArray<32>>& base,
                                        const NonceContributions& contributions) {
    crypto::Sha256 h;
    h.update(crypto::view(kSessionNonceLabel));
    h.update(crypto::ByteView(&protocol_byte, 1));
    if (base) h.update(*base);
    // std::map iterates in ascending key order, whatever the arrival order.
    for (const auto& [key, contribution] : contributions) {
        h.update(key);
        h.update(contribution.view());
    }
    return h.finalize();
}

// The keys are hashed in sorted order, so listing the participants as A, B or as B, A gives one
// nonce. The caller's span is not reordered.
crypto::ByteArray<32> compute_partial_nonce(std::uint8_t protocol_byte,
                                            const crypto::ByteArray<32>& value,
                                            std::span<const AuthKey> participants,
                                            const std::optional<crypto::ByteArray<32>>& extra,
                                            crypto::ByteView trailing) {
    std::vector<AuthKey> sorted(participants.begin(), participants.end());
    std::sort(sorted.begin(), sorted.end());
    crypto::Sha256 h;
    h.update(crypto::view(kPartialNonceLabel));
    h.update(crypto::ByteView(&protocol_byte, 1));
    h.update(value);
    for (const auto& key : sorted) h.update(key);
    if (extra) h.update(*extra);
    h.update(trailing);
    return h.finalize();
}

// Missing and extra senders both fail. Expecting A and B but hearing from A and C is refused
// although the error shows 2 and 2. Repeated messages of one sender collapse in the set, so
// callers look for duplicates separately.
Result<void> validate_sender_set(const std::set<AuthKey>& expected,
                                 std::span<const ProtocolMessage> messages, std::uint8_t round) {
    std::set<AuthKey> senders;
    for (const auto& m : messages) senders.insert(m.sender);
    if (senders != expected) {
        return std::unexpected(CryptoError(CryptoError::Security{
            SecurityViolation::Authentication,
            "sender set mismatch: expected " + std::to_string(expected.size()) + " senders, got " +
                std::to_string(senders.size()),
            std::nullopt, round}));
    }
    return {};
}

Result<void> enforce_directed_to_self(const ProtocolMessage& message, const AuthKey& own_auth_key,
                                      Operation operation, std::uint8_t round) {
    // A message without a recipient fails too, and testing that first keeps the comparison from
    // reading an empty optional.
    if (!message.recipient || *message.recipient != own_auth_key) {
        return std::unexpected(CryptoError(CryptoError::Security{
            SecurityViolation::Authentication,
            std::string(pelu_types::error::name(operation)) + " round " + std::to_string(round) +
                " expects directed messages to the local participant",
            detail::prefix(message.sender), round}));
    }
    return {};
}

}  // namespace pelu_sessions::sessions
