/*
 * Turns a batch of protocol messages into strings to be signed, attaches the signatures made
 * elsewhere, and reads encoded batches back. create fixes the strings, sign checks one signature
 * against each and consumes the object to yield CBOR, and read decodes such a batch and filters it
 * by sender and recipient, leaving each auth_tag as it came.
 */
#include "relvo_core/session/session.hpp"

#include <algorithm>

#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace relvo_core::session {

Unsigned Unsigned::create(std::vector<ProtocolMessage> messages, SessionKind kind,
                          const SessionId& session_id) {
    std::vector<SigningString> strings;
    strings.reserve(messages.size());
    // The strings keep message order, so strings_[i] belongs to messages_[i], and sign relies on
    // that index.
    for (const auto& m : messages)
        strings.push_back(pelu_sessions::sessions::auth::canonicalize(
            static_cast<std::uint8_t>(kind), session_id, m));
    return Unsigned(std::move(messages), std::move(strings));
}

Result<crypto::Bytes> Unsigned::sign(std::span<const crypto::Bytes> signatures,
                                     const member::KeyBytes& own_key) && {
    // The loops below index signatures by message position, so two messages with one signature
    // would read past the span.
    if (signatures.size() != messages_.size())
        return fail(Error::pairing("one signature per message"));
    auto key = crypto::p256::PublicKey::from_sec1(own_key);
    if (!key) return fail(Error::pairing("this device's key isn't a P-256 key"));
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        // Form is checked before the signature itself. ECDSA accepts both s and n - s for the same
        // message, so insisting on low-S leaves one acceptable form.
        const auto signature = pelu_types::p256_ecdsa::parse_canonical_p256_der(signatures[i]);
        if (!signature) return fail(Error::pairing("a message signature isn't low-S DER"));
        if (!crypto::p256::verify(*key, strings_[i], *signature))
            return fail(Error::pairing("a message signature isn't this device's"));
    }
    // Every check passed: only now are the messages taken and tagged.
    std::vector<ProtocolMessage> tagged = std::move(messages_);
    for (std::size_t i = 0; i < tagged.size(); ++i)
        tagged[i].auth_tag = crypto::Bytes(signatures[i].begin(), signatures[i].end());
    auto bytes = pelu_types::cbor::cbor_to_vec(tagged);
    if (!bytes) return fail(Error::pairing("couldn't encode a protocol message"));
    return std::move(*bytes);
}

Result<std::vector<ProtocolMessage>> read(crypto::ByteView bytes,
                                          std::span<const member::KeyBytes> expected,
                                          const member::KeyBytes& own_key) {
    auto messages = pelu_types::cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(
        bytes, "protocol messages", kMaxBatch);
    if (!messages) return fail(Error::pairing("couldn't read a protocol message"));
    // One bad sender fails the whole batch, even if that message is addressed to another device.
    // own_key is refused even when expected contains it.
    for (const auto& m : *messages) {
        if (m.sender == own_key || std::ranges::find(expected, m.sender) == expected.end())
            return fail(Error::pairing("a protocol message from someone else"));
    }
    // Messages for other devices are dropped without an error, while one with no recipient is
    // kept. The result can therefore be empty.
    std::erase_if(*messages,
                  [&](const ProtocolMessage& m) { return m.recipient && *m.recipient != own_key; });
    return std::move(*messages);
}

}  // namespace relvo_core::session
