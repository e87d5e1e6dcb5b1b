// Message authentication of the ceremonies: every ProtocolMessage carries a
// low-S DER P-256 ECDSA tag, by its sender's auth key, over a fixed 133-byte
// canonical form that binds the ceremony (protocol byte), the round, sender,
// recipient, session id and the data.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"

namespace pelu_sessions::sessions::auth {

using pelu_types::message::ProtocolMessage;
using SessionId = crypto::ByteArray<32>;

inline constexpr std::size_t kCanonicalSize = 133;

// protocol (1) ‖ round (1) ‖ sender (33) ‖ has recipient (1) ‖ recipient or
// zeros (33) ‖ session id (32) ‖ SHA-256(data) (32).
crypto::ByteArray<kCanonicalSize> canonicalize(std::uint8_t protocol_byte,
                                               const SessionId& session_id,
                                               const ProtocolMessage& message);

class MessageAuthenticator {
public:
    // Every roster key must be a valid compressed P-256 point.
    static pelu_types::error::Result<MessageAuthenticator> new_mandatory_from_bytes(
        std::uint8_t protocol_byte, const SessionId& session_id, std::span<const AuthKey> roster);
    // The same from keys the caller parsed already (a ceremony parses each
    // member's key once and hands the parsed keys on).
    static MessageAuthenticator new_mandatory_from_keys(
        std::uint8_t protocol_byte, const SessionId& session_id,
        std::map<AuthKey, crypto::p256::PublicKey> keys);
    // Every roster key parsed, or the error new_mandatory_from_bytes gives.
    static pelu_types::error::Result<std::map<AuthKey, crypto::p256::PublicKey>> parse_roster(
        std::span<const AuthKey> roster);
    // As above, but messages that name `substituted_slot` as sender are checked
    // against `successor_key`, a fresh device key distinct from every roster key.
    static pelu_types::error::Result<MessageAuthenticator>
    new_mandatory_from_bytes_with_substitution(std::uint8_t protocol_byte,
                                               const SessionId& session_id,
                                               std::span<const AuthKey> roster,
                                               const AuthKey& substituted_slot,
                                               const AuthKey& successor_key);

    // The sender must be known, the tag present, in canonical low-S DER and
    // valid over the canonical form. Every failure is the same security
    // violation, so a peer learns nothing about which check failed.
    pelu_types::error::Result<void> verify(const ProtocolMessage& message) const;

    std::uint8_t protocol_byte() const noexcept { return protocol_byte_; }
    const SessionId& session_id() const noexcept { return session_id_; }
    // A session moves to its full nonce once every contribution is known.
    void set_session_id(const SessionId& session_id) noexcept { session_id_ = session_id; }

private:
    MessageAuthenticator(std::uint8_t protocol_byte, const SessionId& session_id,
                         std::map<AuthKey, crypto::p256::PublicKey> keys)
        : protocol_byte_(protocol_byte), session_id_(session_id), keys_(std::move(keys)) {}
    std::uint8_t protocol_byte_;
    SessionId session_id_;
    std::map<AuthKey, crypto::p256::PublicKey> keys_;
};

}  // namespace pelu_sessions::sessions::auth
