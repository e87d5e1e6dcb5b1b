/*
 * Authenticates protocol messages by checking a P-256 signature over a fixed-layout encoding of
 * each message. The factories build a map from sender identity to public key and bind it to one
 * protocol byte and one session id. Verification looks up the sender in that map, rebuilds the
 * encoding from the message and the bound values, and checks the tag against it. A signature made
 * for another protocol byte or session therefore does not match. Errors are returned as values,
 * and a factory that parses keys yields no authenticator if one of them is invalid.
 */
#include "pelu_sessions/sessions/toolkit/auth.hpp"

#include <algorithm>
#include <string>

#include "crypto/sha256.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::auth {

using pelu_types::error::CryptoError;

// Signer and verifier must produce identical bytes, so changing an offset invalidates existing
// signatures. The layout is protocol at 0, round at 1, sender at 2 to 34, recipient flag at 35,
// recipient at 36 to 68, session id at 69 to 100 and payload digest at 101 to 132. Fixed positions
// mean no length prefixes are needed to keep fields apart.
crypto::ByteArray<kCanonicalSize> canonicalize(std::uint8_t protocol_byte,
                                               const SessionId& session_id,
                                               const ProtocolMessage& message) {
    crypto::ByteArray<kCanonicalSize> out{};
    // Does no bounds check: each field must fit before the next offset.
    auto put = [&out](std::size_t offset, crypto::ByteView bytes) {
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    out[0] = protocol_byte;
    out[1] = message.round;
    put(2, message.sender);
    // Without a recipient, the flag and its field keep the zeros from the initialisation of out,
    // so the flag tells an unaddressed message from an addressed one.
    if (message.recipient) {
        out[35] = 1;
        put(36, *message.recipient);
    }
    put(69, session_id);
    // Hashing gives a payload of any length, even an empty one, the same 32-byte footprint.
    put(101, crypto::sha256(message.data));
    return out;
}

// Stops at the first key that does not parse. Duplicate roster entries collapse into one, and an
// empty roster gives an empty map, with which verify rejects every message.
pelu_types::error::Result<std::map<AuthKey, crypto::p256::PublicKey>>
MessageAuthenticator::parse_roster(std::span<const AuthKey> roster) {
    std::map<AuthKey, crypto::p256::PublicKey> keys;
    for (const auto& key : roster) {
        auto point = crypto::p256::PublicKey::from_sec1(key);
        if (!point) {
            const std::string p = detail::prefix(key);
            return std::unexpected(CryptoError::validation(
                "auth_key", "invalid P-256 public key for party " + p + ": signature error", p));
        }
        keys.insert_or_assign(key, std::move(*point));
    }
    return keys;
}

pelu_types::error::Result<MessageAuthenticator> MessageAuthenticator::new_mandatory_from_bytes(
    std::uint8_t protocol_byte, const SessionId& session_id, std::span<const AuthKey> roster) {
    auto keys = parse_roster(roster);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return MessageAuthenticator(protocol_byte, session_id, std::move(*keys));
}

// Cannot fail, because the points are already parsed. The map is taken as given, so the caller
// answers for which key speaks for which identity.
MessageAuthenticator MessageAuthenticator::new_mandatory_from_keys(
    std::uint8_t protocol_byte, const SessionId& session_id,
    std::map<AuthKey, crypto::p256::PublicKey> keys) {
    return MessageAuthenticator(protocol_byte, session_id, std::move(keys));
}

// Lets a successor key sign for an existing roster slot. Messages still name the old slot as
// sender, but only the successor's signature verifies for it.
pelu_types::error::Result<MessageAuthenticator>
MessageAuthenticator::new_mandatory_from_bytes_with_substitution(std::uint8_t protocol_byte,
                                                                 const SessionId& session_id,
                                                                 std::span<const AuthKey> roster,
                                                                 const AuthKey& substituted_slot,
                                                                 const AuthKey& successor_key) {
    if (std::find(roster.begin(), roster.end(), substituted_slot) == roster.end()) {
        return std::unexpected(
            CryptoError::validation("substituted_slot", "substituted slot is not a roster member",
                                    detail::prefix(substituted_slot), "roster member", "absent"));
    }
    // A successor equal to a roster key would let that member speak for the
    // slot as well as for itself.
    if (std::find(roster.begin(), roster.end(), successor_key) != roster.end()) {
        // This also rejects a successor equal to the substituted slot itself, since that slot is
        // in the roster.
        return std::unexpected(CryptoError::validation(
            "message_auth_key",
            "substitution message-auth key must be distinct from every roster identity",
            detail::prefix(successor_key), "a fresh successor device key",
            "collides with a roster identity"));
    }
    // The whole roster is parsed first, so the slot's original key must be valid even though it is
    // replaced below.
    auto authenticator = new_mandatory_from_bytes(protocol_byte, session_id, roster);
    if (!authenticator) return authenticator;
    auto successor = crypto::p256::PublicKey::from_sec1(successor_key);
    if (!successor) {
        const std::string p = detail::prefix(successor_key);
        return std::unexpected(CryptoError::validation(
            "message_auth_key",
            "invalid P-256 public key for substitution message auth " + p + ": signature error",
            p));
    }
    // Replaces the value but keeps the map key, so the number of accepted senders is unchanged.
    authenticator->keys_.insert_or_assign(substituted_slot, std::move(*successor));
    return authenticator;
}

pelu_types::error::Result<void> MessageAuthenticator::verify(const ProtocolMessage& message) const {
    // Every rejection returns this same error, so the caller cannot tell an unknown sender from a
    // missing, malformed or wrong tag.
    auto fail = [&message] {
        return std::unexpected(CryptoError(CryptoError::Security{
            pelu_types::error::SecurityViolation::Authentication,
            "authentication failed for message", detail::prefix(message.sender), std::nullopt}));
    };
    auto key = keys_.find(message.sender);
    if (key == keys_.end() || !message.auth_tag) return fail();
    auto sig = pelu_types::p256_ecdsa::parse_canonical_p256_der(*message.auth_tag);
    if (!sig) return fail();
    // Uses the stored protocol byte and session id, while round, sender, recipient and data come
    // from the message, so altering one of those after signing breaks the match.
    const auto canonical = canonicalize(protocol_byte_, session_id_, message);
    if (!crypto::p256::verify(key->second, canonical, *sig)) return fail();
    return {};
}

}  // namespace pelu_sessions::sessions::auth
