/*
 * Builds and reads message frames: a sender key, a length-prefixed envelope and a length-prefixed
 * signature over both key and envelope. seal_within seals, signs and then frames; Outer::parse
 * splits a frame and decode reads the kind, head and tail from the envelope's context. Checked
 * turns down unknown senders and bad signatures before it decodes. Unchecked decodes first and
 * keeps the signed bytes, so nothing it holds is proven until verify, check_from or check_sender
 * succeeds. The payload stays sealed until open_envelope is called with a reader's identity.
 */
#include "relvo_core/protocol/frame.hpp"

#include <algorithm>
#include <utility>

#include "relvo_core/wire/wire.hpp"

namespace relvo_core::protocol {

namespace {

constexpr std::size_t kSenderSize = member::kKeySize;

Error outsider() noexcept {
    return Error::state("a message from outside the group");
}

bool one_of(std::span<const member::KeyBytes> keys, const member::KeyBytes& key) {
    return std::ranges::find(keys, key) != keys.end();
}

Result<void> verify_frame(const member::KeyBytes& sender, crypto::ByteView envelope,
                          crypto::ByteView signature) {
    return member::verify_signature(sender, signed_envelope_message(sender, envelope), signature);
}

}  // namespace

std::optional<MessageKind> kind_from_byte(std::uint8_t byte) noexcept {
    // Out of range bytes such as 0 and 18 stop here, since the cast itself would take any byte.
    if (byte < 1 || byte > 17) return std::nullopt;
    return static_cast<MessageKind>(byte);
}

// A kind not listed gets the small cap, so a new kind with large messages has to be added to the
// cases.
std::size_t frame_cap(MessageKind kind) noexcept {
    switch (kind) {
        case MessageKind::Change:
        case MessageKind::Reconcile:
        case MessageKind::CatchUpAnswer:
        case MessageKind::Delivery:
            return kLargeFrameCap;
        default:
            return kSmallFrameCap;
    }
}

Context make_context(MessageKind kind, const history::HeadId& head,
                     const crypto::ByteArray<32>& tail) noexcept {
    Context c{};
    // The kind sits at 0, the head at 1 to 32 and the tail at 33 to 64; decode reads the same
    // offsets.
    c[0] = static_cast<std::uint8_t>(kind);
    std::ranges::copy(head, c.begin() + 1);
    std::ranges::copy(tail, c.begin() + 33);
    return c;
}

// The sender key is part of what is signed, so a signature can't be moved to the same envelope
// under another key. The key has a fixed width, which leaves one way to split the joined bytes.
crypto::Bytes signed_envelope_message(const member::KeyBytes& sender, crypto::ByteView envelope) {
    crypto::Bytes payload;
    payload.reserve(sender.size() + envelope.size());
    crypto::append(payload, sender);
    crypto::append(payload, envelope);
    return member::typed_message(kEnvelopeLabel, payload);
}

Result<crypto::Bytes> seal_within(const Context& context, std::span<const member::KeyBytes> readers,
                                  crypto::ByteView payload, const member::Identity& sender,
                                  std::size_t cap, crypto::RandomSource& rng) {
    auto envelope = pelu_envelope::readers::ReaderEnvelope::seal(crypto::view(kMessageDomain),
                                                                 context, readers, payload, rng);
    if (!envelope) return fail(Error::malformed("couldn't seal a message"));
    const crypto::Bytes envelope_bytes = envelope->to_bytes();
    const member::KeyBytes key = sender.public_key();
    auto signature = sender.sign(signed_envelope_message(key, envelope_bytes));
    if (!signature) return fail(std::move(signature.error()));

    // The two 4s are the length prefixes: with a 33-byte key, a 200-byte envelope and a 64-byte
    // signature the frame is 305 bytes. The cap is tested this late because the size isn't known
    // until both are made.
    const std::size_t size = kSenderSize + 4 + envelope_bytes.size() + 4 + signature->size();
    if (size > cap) return fail(Error::malformed("message too long"));
    wire::Writer w(size);
    w.fixed(key).bytes(envelope_bytes).bytes(*signature);
    return std::move(w).take();
}

Result<Outer> Outer::parse(crypto::ByteView frame, std::size_t cap) {
    if (frame.size() > cap) return fail(Error::malformed("message too long"));
    wire::Reader r(frame);
    Outer out;
    auto sender = r.fixed<kSenderSize>();
    if (!sender) return fail(std::move(sender.error()));
    out.sender = *sender;
    auto length = r.u32();
    if (!length) return fail(std::move(length.error()));
    // A stated length above the cap is refused before any bytes are taken for it.
    if (*length > cap) return fail(Error::malformed("field too long"));
    auto envelope = r.take(*length);
    if (!envelope) return fail(std::move(envelope.error()));
    out.envelope = *envelope;
    auto signature_length = r.u32();
    if (!signature_length) return fail(std::move(signature_length.error()));
    if (*signature_length > kMaxSignatureSize) return fail(Error::malformed("field too long"));
    auto signature = r.take(*signature_length);
    if (!signature) return fail(std::move(signature.error()));
    out.signature = *signature;
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return out;
}

Context Decoded::context() const noexcept {
    return make_context(kind, head, tail);
}

Result<Decoded> decode(crypto::ByteView envelope) {
    auto read = pelu_envelope::readers::ReaderEnvelope::from_bytes(envelope);
    if (!read) return fail(Error::malformed("a malformed message"));
    if (!std::ranges::equal(read->domain(), crypto::view(kMessageDomain)))
        return fail(Error::malformed("a message for another app"));
    const auto& context = read->context();
    if (context.size() != kContextSize) return fail(Error::malformed("bad message context"));
    const auto kind = kind_from_byte(context[0]);
    if (!kind) return fail(Error::malformed("unknown message kind"));
    Decoded out{std::move(*read), *kind, {}, {}};
    // read has been moved from by now, so the context is fetched again through out.envelope and
    // the earlier reference is left alone.
    std::copy_n(out.envelope.context().begin() + 1, 32, out.head.begin());
    std::copy_n(out.envelope.context().begin() + 33, 32, out.tail.begin());
    return out;
}

Result<crypto::SecretBytes> open_envelope(const pelu_envelope::readers::ReaderEnvelope& envelope,
                                          const member::Identity& identity) {
    // The envelope code gets a function that does the key agreement, not the private key, and a
    // failed agreement comes back as none.
    const auto agree =
        [&identity](const crypto::p256::PublicKey& peer) -> std::optional<crypto::SecretArray<32>> {
        auto shared = identity.ecdh(peer);
        if (!shared) return std::nullopt;
        return std::move(*shared);
    };
    auto plain = envelope.open(identity.public_key(), agree);
    if (!plain) return fail(Error::state("a message didn't open"));
    return std::move(*plain);
}

Result<Checked> Checked::read_within(crypto::ByteView frame,
                                     std::span<const head::PublicHead* const> heads,
                                     std::size_t cap) {
    auto outer = Outer::parse(frame, cap);
    if (!outer) return fail(std::move(outer.error()));
    // Membership is a binary search per head: it turns away strangers
    // before any signature work is spent on them.
    const auto member_of = [&](const head::PublicHead* h) { return h->is_member(outer->sender); };
    if (std::ranges::none_of(heads, member_of)) return fail(outsider());
    if (auto ok = verify_frame(outer->sender, outer->envelope, outer->signature); !ok)
        return fail(std::move(ok.error()));
    auto decoded = decode(outer->envelope);
    if (!decoded) return fail(std::move(decoded.error()));
    const auto named = std::ranges::find_if(
        heads, [&](const head::PublicHead* h) { return h->state_id() == decoded->head; });
    if (named == heads.end()) return fail(Error::stale_state());
    // The first test passed a member of any head given. A sender who belongs to one head but names
    // another in the message is caught here.
    if (!member_of(*named)) return fail(outsider());
    return Checked(outer->sender, std::move(*decoded));
}

Result<Checked> Checked::read_from(crypto::ByteView frame, std::span<const member::KeyBytes> keys) {
    auto outer = Outer::parse(frame, kLargeFrameCap);
    if (!outer) return fail(std::move(outer.error()));
    // The sender is matched against a plain key list and the head named inside isn't compared with
    // anything, so a caller that cares about the state must check it.
    if (!one_of(keys, outer->sender)) return fail(outsider());
    if (auto ok = verify_frame(outer->sender, outer->envelope, outer->signature); !ok)
        return fail(std::move(ok.error()));
    auto decoded = decode(outer->envelope);
    if (!decoded) return fail(std::move(decoded.error()));
    return Checked(outer->sender, std::move(*decoded));
}

Result<crypto::SecretBytes> Checked::open(const member::Identity& identity) const {
    return open_envelope(decoded_.envelope, identity);
}

Result<Unchecked> Unchecked::read(crypto::ByteView frame) {
    auto outer = Outer::parse(frame, kLargeFrameCap);
    if (!outer) return fail(std::move(outer.error()));
    auto decoded = decode(outer->envelope);
    if (!decoded) return fail(std::move(decoded.error()));
    // Copies are kept so that verify can run after the frame's buffer is gone.
    return Unchecked(outer->sender, std::move(*decoded),
                     crypto::Bytes(outer->envelope.begin(), outer->envelope.end()),
                     crypto::Bytes(outer->signature.begin(), outer->signature.end()));
}

Result<void> Unchecked::verify() const {
    return verify_frame(sender_, envelope_bytes_, signature_);
}

Result<void> Unchecked::check_from(std::span<const member::KeyBytes> keys) const {
    if (!one_of(keys, sender_)) return fail(outsider());
    return verify();
}

Result<void> Unchecked::check_sender(const head::PublicHead& head) const {
    // Cheap comparisons go first and the signature last. A message for another head reports a
    // stale state even when its sender isn't a member, and none of this counts until verify has
    // passed.
    if (decoded_.head != head.state_id()) return fail(Error::stale_state());
    if (!head.is_member(sender_)) return fail(outsider());
    return verify();
}

}  // namespace relvo_core::protocol
