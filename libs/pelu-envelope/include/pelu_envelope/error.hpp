// The one error of the envelope and of the P-256 key encryption: a kind and
// a fixed English text. Callers usually map any failure to their own error;
// the kind only says whether the input was malformed or a cryptographic
// step failed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelu_envelope {

class EnvelopeError {
public:
    enum class Kind {
        Invalid,  // malformed or out-of-bounds input
        Crypto,   // a key agreement, key derivation or AEAD step failed
    };

    static EnvelopeError invalid(std::string_view text) { return {Kind::Invalid, text}; }
    static EnvelopeError crypto(std::string_view text) { return {Kind::Crypto, text}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& to_string() const noexcept { return text_; }

    bool operator==(const EnvelopeError&) const = default;

private:
    EnvelopeError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, EnvelopeError>;

}  // namespace pelu_envelope
