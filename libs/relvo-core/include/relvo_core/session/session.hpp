// Signed ceremony messages. When a device runs one of the library's
// ceremonies (founding, threshold signing) over the setup channel, every
// message it sends carries its member key's signature over a 133-byte string
// that binds the message to one session:
//
//   session kind (1) ‖ round (1) ‖ sender (33) ‖ has recipient (1) ‖
//   recipient or zeros (33) ‖ session id (32) ‖ SHA-256(data) (32)
//
// The member key may live with the host, so signing happens outside: an
// Unsigned batch hands out the strings, and takes the signatures back only
// after checking every one of them, so that nothing this device's peers
// would refuse ever leaves it. A batch travels as the canonical CBOR list of
// its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/message.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::session {

using pelu_types::message::ProtocolMessage;
using SessionId = crypto::ByteArray<32>;

inline constexpr std::size_t kStringSize = 133;
using SigningString = crypto::ByteArray<kStringSize>;

// The most bytes a received batch may take.
inline constexpr std::size_t kMaxBatch = 262'144;

// Which ceremony the messages belong to: the first byte of every string.
enum class SessionKind : std::uint8_t {
    Signing = 2,
    Founding = 7,
};

class Unsigned {
public:
    // Takes the outgoing messages, in order, and builds their strings.
    static Unsigned create(std::vector<ProtocolMessage> messages, SessionKind kind,
                           const SessionId& session_id);

    const std::vector<ProtocolMessage>& messages() const noexcept { return messages_; }
    // One per message, in the same order: what the member key signs
    // (ECDSA P-256 over SHA-256, low-S, DER).
    const std::vector<SigningString>& strings() const noexcept { return strings_; }

    // The signed batch: each message tagged with its signature, encoded as
    // canonical CBOR. Checks, in this order, stopping at the first failure
    // (all Pairing): as many signatures as messages ("one signature per
    // message"); the key is a P-256 point ("this device's key isn't a P-256
    // key"); then message by message, the signature is low-S DER ("a message
    // signature isn't low-S DER") and verifies over that message's string
    // under the key ("a message signature isn't this device's"). "couldn't
    // encode a protocol message" if encoding fails. A check that fails leaves
    // the batch as it was.
    Result<crypto::Bytes> sign(std::span<const crypto::Bytes> signatures,
                               const member::KeyBytes& own_key) &&;

private:
    Unsigned(std::vector<ProtocolMessage> messages, std::vector<SigningString> strings)
        : messages_(std::move(messages)), strings_(std::move(strings)) {}

    std::vector<ProtocolMessage> messages_;
    std::vector<SigningString> strings_;
};

// The messages of a received batch meant for this device: those to no one
// and those to `own_key`, in order, with their tags as received (the
// ceremony checks them). Pairing "couldn't read a protocol message" when the
// bytes (at most 262,144) don't read as a list of messages; "a protocol
// message from someone else" when any message's sender is this device or
// not one of `expected`: one such message refuses the whole batch.
Result<std::vector<ProtocolMessage>> read(crypto::ByteView bytes,
                                          std::span<const member::KeyBytes> expected,
                                          const member::KeyBytes& own_key);

}  // namespace relvo_core::session
