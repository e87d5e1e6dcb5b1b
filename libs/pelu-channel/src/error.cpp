/*
 * Renders a ChannelError as text: the variant name, then the fields that variant has, in braces.
 * The two integers are shared storage, so the kind decides whether they read as size and max or as
 * expected and actual. For example, epoch_mismatch(0, 3) gives "EpochMismatch { expected: 0,
 * actual: 3 }".
 */
#include "pelu_channel/error.hpp"

#include "crypto/debug_text.hpp"

namespace pelu_channel::error {

namespace {

std::string_view name(ChannelError::Kind kind) noexcept {
    using K = ChannelError::Kind;
    switch (kind) {
        case K::EcdhFailed:
            return "EcdhFailed";
        case K::KdfFailed:
            return "KdfFailed";
        case K::EncryptionFailed:
            return "EncryptionFailed";
        case K::DecryptionFailed:
            return "DecryptionFailed";
        case K::EnvelopeError:
            return "EnvelopeError";
        case K::PayloadTooLarge:
            return "PayloadTooLarge";
        case K::ReplayDetected:
            return "ReplayDetected";
        case K::NonceExhausted:
            return "NonceExhausted";
        case K::EpochMismatch:
            return "EpochMismatch";
    }
    return "ChannelError";
}

}  // namespace

std::string ChannelError::debug_string() const {
    std::string out(name(kind_));
    switch (kind_) {
        case Kind::EcdhFailed:
        case Kind::KdfFailed:
        case Kind::EnvelopeError:
            // The reason goes through debug_quoted(), which escapes quotes, backslashes and
            // newlines, so the text stays on one line.
            out += " { reason: " + crypto::debug_quoted(reason_) + " }";
            break;
        case Kind::PayloadTooLarge:
            out += " { size: " + std::to_string(a_) + ", max: " + std::to_string(b_) + " }";
            break;
        case Kind::EpochMismatch:
            out += " { expected: " + std::to_string(a_) + ", actual: " + std::to_string(b_) + " }";
            break;
        // The remaining kinds have no fields and show the bare name.
        default:
            break;
    }
    return out;
}

}  // namespace pelu_channel::error
