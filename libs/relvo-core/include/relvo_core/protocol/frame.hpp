// The group message frame. Every message one member sends to others travels
// as a multi-reader envelope encrypted to the chosen readers' member keys,
// tagged with a 65-byte context (what kind of message, which head it belongs
// to, the kind's own value) and signed by the sender's member key. The relay
// sees only the frame; every reader can tell who wrote it and that it was
// not changed.
//
// Frame (big-endian):
//   sender      fixed 33, the writer's member key
//   envelope    u32 length E (at most the reader's cap), the envelope bytes
//   signature   u32 length S (at most 80), DER over
//               typed_message("relvo.v1.envelope", sender ‖ envelope)
// Nothing may follow. The envelope's domain is "relvo.v1.message", its
// context exactly 65 bytes: kind (1 to 17), the 32-byte head, the 32-byte
// tail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_envelope/readers.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::protocol {

// Byte 0 of a message's context.
enum class MessageKind : std::uint8_t {
    Request = 1,
    Approval = 2,
    Decline = 3,
    Start = 4,
    SigningRound = 5,
    Piece = 6,
    Close = 7,
    Hello = 8,
    Change = 9,
    ChangeStart = 10,
    Reconcile = 11,
    Notice = 12,
    CatchUpAnswer = 13,
    MoveSeal = 14,
    Delivery = 15,
    MoveDone = 16,
    ForkProof = 17,
};

// The kind of a context byte: none for 0 and for anything above 17.
std::optional<MessageKind> kind_from_byte(std::uint8_t byte) noexcept;

inline constexpr std::string_view kMessageDomain = "relvo.v1.message";
inline constexpr std::string_view kEnvelopeLabel = "relvo.v1.envelope";
inline constexpr std::size_t kContextSize = 65;
inline constexpr std::size_t kMaxSignatureSize = 80;
// The frame caps of the kinds: 256 KiB for most, 4 MiB for those that carry
// ceremony data or delivery bundles. The readers that take no cap use 4 MiB.
inline constexpr std::size_t kSmallFrameCap = 262'144;
inline constexpr std::size_t kLargeFrameCap = 4'194'304;

// The largest frame the writers of the kind produce: 4 MiB for change (9),
// reconcile (11), catch-up answer (13) and delivery (15), 256 KiB otherwise.
std::size_t frame_cap(MessageKind kind) noexcept;

using Context = std::array<std::uint8_t, kContextSize>;

// A context: the kind byte, the head, the kind's 32-byte tail.
Context make_context(MessageKind kind, const history::HeadId& head,
                     const crypto::ByteArray<32>& tail) noexcept;

// The bytes a sender signs: typed_message("relvo.v1.envelope", the sender
// key followed by the envelope bytes).
crypto::Bytes signed_envelope_message(const member::KeyBytes& sender, crypto::ByteView envelope);

// Seals the payload to the readers under the context and signs the frame as
// the sender. In order: the envelope (Malformed "couldn't seal a message"
// for no reader, more than 16, a repeated or malformed reader key, or a
// payload over 4 MiB); the identity's signature (its error unchanged); a
// frame over the cap is Malformed "message too long" (exactly the cap is
// accepted). The envelope's keys and nonce are drawn from rng.
Result<crypto::Bytes> seal_within(const Context& context, std::span<const member::KeyBytes> readers,
                                  crypto::ByteView payload, const member::Identity& sender,
                                  std::size_t cap, crypto::RandomSource& rng);

// The three fields of a frame, borrowed from its bytes (valid only while
// they are).
struct Outer {
    member::KeyBytes sender{};
    crypto::ByteView envelope;
    crypto::ByteView signature;

    // Malformed, in order: "message too long" (input over the cap),
    // "truncated" (under 37 bytes), "field too long" (E over the cap),
    // "truncated", "field too long" (S over 80), "truncated", "trailing
    // bytes".
    static Result<Outer> parse(crypto::ByteView frame, std::size_t cap);
};

// An envelope read as a group message.
struct Decoded {
    pelu_envelope::readers::ReaderEnvelope envelope;
    MessageKind kind{};
    history::HeadId head{};
    crypto::ByteArray<32> tail{};

    // The envelope's 65 context bytes.
    Context context() const noexcept;
};

// Malformed, in order: "a malformed message" (the envelope doesn't read),
// "a message for another app" (its domain isn't "relvo.v1.message"), "bad
// message context" (not 65 bytes), "unknown message kind" (byte 0 is 0 or
// above 17).
Result<Decoded> decode(crypto::ByteView envelope);

// The envelope's payload for this device: opened with the identity's member
// key as the reader key and its key agreement. Any failure (not a reader, a
// wrap or the body doesn't decrypt) is State "a message didn't open". Shared
// by Checked::open and the readers of saved evidence, which open a message
// before its sender is checked.
Result<crypto::SecretBytes> open_envelope(const pelu_envelope::readers::ReaderEnvelope& envelope,
                                          const member::Identity& identity);

// A message from a member, its signature checked.
class Checked {
public:
    // The frame under the cap; then, before any signature work, the sender
    // must be a member of one of the heads (State "a message from outside
    // the group"); the signature verifies (member::verify_signature's State
    // errors); the envelope decodes; the first head whose state id is the
    // context's head is the message's (none: StaleState), and the sender
    // must be one of its members (State "a message from outside the
    // group").
    static Result<Checked> read_within(crypto::ByteView frame,
                                       std::span<const head::PublicHead* const> heads,
                                       std::size_t cap);
    // The frame under 4 MiB; the sender is one of the keys (State "a
    // message from outside the group"); the signature verifies; the
    // envelope decodes. The context's head is not compared.
    static Result<Checked> read_from(crypto::ByteView frame,
                                     std::span<const member::KeyBytes> keys);

    // The payload for this device (the identity's member key must be a
    // reader); any failure is State "a message didn't open".
    Result<crypto::SecretBytes> open(const member::Identity& identity) const;

    const member::KeyBytes& sender() const noexcept { return sender_; }
    MessageKind kind() const noexcept { return decoded_.kind; }
    const history::HeadId& head() const noexcept { return decoded_.head; }
    const crypto::ByteArray<32>& tail() const noexcept { return decoded_.tail; }
    const pelu_envelope::readers::ReaderEnvelope& envelope() const noexcept {
        return decoded_.envelope;
    }

private:
    Checked(const member::KeyBytes& sender, Decoded decoded)
        : sender_(sender), decoded_(std::move(decoded)) {}

    member::KeyBytes sender_;
    Decoded decoded_;
};

// A message read but not yet checked: evidence saved before it is verified.
class Unchecked {
public:
    // The frame under 4 MiB, then its envelope decoded. Neither the sender
    // nor the signature is looked at.
    static Result<Unchecked> read(crypto::ByteView frame);

    // The sender is one of the keys (State "a message from outside the
    // group"), then its signature verifies.
    Result<void> check_from(std::span<const member::KeyBytes> keys) const;
    // The context names the head (StaleState otherwise), the sender is one
    // of its members (State "a message from outside the group"), then its
    // signature verifies.
    Result<void> check_sender(const head::PublicHead& head) const;

    const member::KeyBytes& sender() const noexcept { return sender_; }
    MessageKind kind() const noexcept { return decoded_.kind; }
    const history::HeadId& head() const noexcept { return decoded_.head; }
    const crypto::ByteArray<32>& tail() const noexcept { return decoded_.tail; }
    Context context() const noexcept { return decoded_.context(); }
    const std::vector<member::KeyBytes>& readers() const noexcept {
        return decoded_.envelope.readers();
    }
    const pelu_envelope::readers::ReaderEnvelope& envelope() const noexcept {
        return decoded_.envelope;
    }
    const crypto::Bytes& signature() const noexcept { return signature_; }

private:
    Unchecked(const member::KeyBytes& sender, Decoded decoded, crypto::Bytes envelope_bytes,
              crypto::Bytes signature)
        : sender_(sender),
          decoded_(std::move(decoded)),
          envelope_bytes_(std::move(envelope_bytes)),
          signature_(std::move(signature)) {}

    Result<void> verify() const;

    member::KeyBytes sender_;
    Decoded decoded_;
    // The envelope as it was signed.
    crypto::Bytes envelope_bytes_;
    crypto::Bytes signature_;
};

}  // namespace relvo_core::protocol
