/*
 * Handles the closing messages between two paired devices: the sealed password with a signature,
 * then word that a device is ready or has failed. Free functions fix the layout of each plaintext,
 * and the Paired methods seal and open them on the pairing's channel. The seal statement and the
 * two devices' signatures are joined into a proof that is checked against the head's state. A
 * failure crosses as a single reason byte, made from an error on one side and turned back into one
 * on the other.
 */
#include "relvo_core/pairing/paired.hpp"

#include <algorithm>

#include "relvo_core/wire/wire.hpp"

namespace relvo_core::pairing {

namespace {

Error unfinished() { return Error::pairing("the other device didn't finish pairing"); }

}  // namespace

crypto::Bytes write_sealed(const SealedPassword& sealed, crypto::ByteView signature) {
    wire::Writer w;
    w.bytes(sealed.to_bytes()).bytes(signature);
    return std::move(w).take();
}

Result<SealedFrame> read_sealed(crypto::ByteView plaintext) {
    wire::Reader r(plaintext);
    auto length = r.u32();
    if (!length) return fail(std::move(length.error()));
    // An oversized field is refused by its claimed length, before any of its bytes are taken.
    if (*length > kMaxSealedFrameField) return fail(Error::malformed("field too long"));
    auto sealed_bytes = r.take(*length);
    if (!sealed_bytes) return fail(std::move(sealed_bytes.error()));
    auto sealed = SealedPassword::from_bytes(*sealed_bytes);
    if (!sealed) return fail(std::move(sealed.error()));
    auto signature = r.bytes(kMaxSealSignature);
    if (!signature) return fail(std::move(signature.error()));
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return SealedFrame{std::move(*sealed), std::move(*signature)};
}

Result<crypto::Bytes> read_ready(crypto::ByteView plaintext) {
    const auto label = crypto::view(kReadyLabel);
    // The size is tested first, because taking the label's length from a shorter view would run
    // past its end. The payload can't be empty: with a label of 10 bytes, 10 bytes in all are
    // refused and 11 give a payload of one.
    if (plaintext.size() <= label.size() || plaintext.size() > label.size() + kMaxSealSignature ||
        !std::ranges::equal(plaintext.first(label.size()), label))
        return fail(unfinished());
    const auto payload = plaintext.subspan(label.size());
    return crypto::Bytes(payload.begin(), payload.end());
}

Why why_of(const Error& error) noexcept {
    // Read from the failure's kind, as the channel raised it: its text is
    // for people and may be reworded.
    const auto fault = error.channel_fault();
    if (!fault) return Why::Other;
    // The faults are named without a default, so a compiler can warn about one added later; until
    // it is given a case, the last return makes it Other.
    switch (*fault) {
        // The ready (or a frame before it) didn't open as the next frame:
        // changed, dropped or replayed on its way.
        case ChannelFault::Changed:
            return Why::Changed;
        case ChannelFault::KeyLength:
        case ChannelFault::KeyNotAPoint:
        case ChannelFault::KeyInvalid:
        case ChannelFault::Unmade:
        case ChannelFault::TooLong:
        case ChannelFault::Unsealed:
            return Why::Other;
    }
    return Why::Other;
}

Error failed_error(Why why) noexcept {
    switch (why) {
        case Why::Changed:
            return Error::pairing("the other device found a setup message changed or out of order");
        case Why::Unsaved:
            return Error::pairing("the other device couldn't save the group");
        case Why::Other:
            break;
    }
    return Error::pairing("the other device couldn't finish pairing");
}

crypto::Bytes write_failed(Why why) {
    wire::Writer w;
    w.fixed(crypto::view(kFailedLabel)).u8(static_cast<std::uint8_t>(why));
    return std::move(w).take();
}

Result<Why> read_failed(crypto::ByteView plaintext) {
    const auto refused = [] { return fail(Error::pairing("not a failed message")); };
    wire::Reader r(plaintext);
    auto label = r.take(kFailedLabel.size());
    if (!label || !std::ranges::equal(*label, crypto::view(kFailedLabel))) return refused();
    auto why = r.u8();
    // Exactly one byte may follow the label; none, or two, and it isn't a failed message.
    if (!why || !r.finish()) return refused();
    switch (*why) {
        case static_cast<std::uint8_t>(Why::Changed):
            return Why::Changed;
        case static_cast<std::uint8_t>(Why::Unsaved):
            return Why::Unsaved;
        // A reason this device doesn't know still means that the other one failed, so it becomes
        // Other instead of an error.
        default:
            return Why::Other;
    }
}

Result<head::SealStatement> Paired::seal_statement(const SealedPassword& sealed,
                                                   const Intro& recipient) const {
    if (!recipient.capsule_key()) return fail(Error::pairing("the agent host sent no key"));
    // Ties the head's state id to one entry: the recipient's two keys and the password's digest.
    // Both devices must pass the same password and recipient to get the same statement.
    return head::SealStatement::create(
        head().public_().state_id(),
        {head::SealEntry{recipient.member_key(), *recipient.capsule_key(), sealed.digest()}});
}

Result<crypto::Bytes> Paired::send_sealed(const SealedPassword& sealed,
                                          crypto::ByteView own_signature) {
    return side_.channel.seal(write_sealed(sealed, own_signature));
}

Result<SealedFrame> Paired::receive_sealed(crypto::ByteView frame) {
    auto plaintext = side_.channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    return read_sealed(plaintext->view());
}

Result<head::SealProof> Paired::seal_proof(const head::SealStatement& statement,
                                           crypto::ByteView own_signature,
                                           crypto::ByteView other_signature) const {
    const auto& own = side_.own.member_key();
    const auto& members = head().public_().members();
    // Founding::pair has checked that the group is these two devices, so the first key that isn't
    // our own is the other device's.
    const auto other = std::ranges::find_if(members, [&](const auto& k) { return k != own; });
    if (other == members.end()) return fail(Error::bad_signer_set());
    head::SealProof proof{statement, {}};
    proof.signatures.emplace(own, crypto::Bytes(own_signature.begin(), own_signature.end()));
    proof.signatures.emplace(*other,
                             crypto::Bytes(other_signature.begin(), other_signature.end()));
    // Checked before it is returned, so a bad signature shows up here and not where the proof is
    // used.
    if (auto ok = proof.verify_at(head().public_().state()); !ok)
        return fail(std::move(ok.error()));
    return proof;
}

// The payload must have at least one byte and at most kMaxSealSignature, or read_ready refuses it
// on the other device.
Result<crypto::Bytes> Paired::send_ready(crypto::ByteView payload) {
    crypto::Bytes plaintext(kReadyLabel.begin(), kReadyLabel.end());
    crypto::append(plaintext, payload);
    return side_.channel.seal(plaintext);
}

Result<crypto::Bytes> Paired::send_failed(Why why) {
    return side_.channel.seal(write_failed(why));
}

Result<crypto::Bytes> Paired::receive_ready(crypto::ByteView frame) {
    auto plaintext = side_.channel.open(frame);
    if (!plaintext) return fail(std::move(plaintext.error()));
    // A frame that opens but holds something other than a ready message gives the same error as a
    // pairing left unfinished.
    return read_ready(plaintext->view());
}

}  // namespace relvo_core::pairing
