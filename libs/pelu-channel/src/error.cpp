#include "pelu_channel/error.hpp"

namespace pelu_channel::error {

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

namespace {

// A text field as a quoted literal, with quotes, backslashes and control
// characters escaped, so a reason never breaks the surrounding form.
std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string ChannelError::debug_string() const {
    std::string out(name(kind_));
    switch (kind_) {
        case Kind::EcdhFailed:
        case Kind::KdfFailed:
        case Kind::EnvelopeError:
            out += " { reason: " + quoted(reason_) + " }";
            break;
        case Kind::PayloadTooLarge:
            out += " { size: " + std::to_string(a_) + ", max: " + std::to_string(b_) + " }";
            break;
        case Kind::EpochMismatch:
            out += " { expected: " + std::to_string(a_) + ", actual: " + std::to_string(b_) + " }";
            break;
        default:
            break;
    }
    return out;
}

}  // namespace pelu_channel::error
