// The one error value of the admission module: the founding setup transcript
// and its consents, the founding admission exchange, and the enrollee
// admission of an add-signer change.
//
// Only Malformed and Mismatch carry a text. The pairing code shows those texts
// to the person and replaces every other kind by its own wording, so the
// texts are behaviour and the other kinds deliberately say nothing more.
// A failure of the founding exchange also carries which one it is
// (AdmissionFault, set where it is raised): code that acts on a failure
// reads that, never the text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelu_admission/fault.hpp"

namespace pelu_admission {

class AdmissionError {
public:
    enum class Kind {
        Malformed,      // a record, key, signature or length that breaks its rules
        Mismatch,       // a message that doesn't fit the exchange or what the holder has
        Truncated,      // the input ends inside a field, or a message tag is unknown
        TrailingBytes,  // bytes remain after a complete record or message
        NotCanonical,   // a decoded value encodes to other bytes
        TooLong,        // a length above its bound, or one that doesn't fit its prefix
    };

    static AdmissionError malformed(std::string text) {
        return AdmissionError(Kind::Malformed, std::move(text));
    }
    static AdmissionError mismatch(std::string text) {
        return AdmissionError(Kind::Mismatch, std::move(text));
    }
    // A failure of the founding exchange: its kind, the failure and its text.
    static AdmissionError malformed(AdmissionFault fault) {
        return AdmissionError(Kind::Malformed, std::string(text_of(fault)), fault);
    }
    static AdmissionError mismatch(AdmissionFault fault) {
        return AdmissionError(Kind::Mismatch, std::string(text_of(fault)), fault);
    }
    static AdmissionError truncated() { return AdmissionError(Kind::Truncated, {}); }
    static AdmissionError trailing_bytes() { return AdmissionError(Kind::TrailingBytes, {}); }
    static AdmissionError not_canonical() { return AdmissionError(Kind::NotCanonical, {}); }
    static AdmissionError too_long() { return AdmissionError(Kind::TooLong, {}); }

    Kind kind() const noexcept { return kind_; }
    // The fixed text of a Malformed or Mismatch error; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // Which failure of the founding exchange this is; none for any other.
    std::optional<AdmissionFault> fault() const noexcept { return fault_; }
    // The text for Malformed and Mismatch, the kind's name ("truncated",
    // "trailing bytes", "not canonical", "too long") otherwise.
    std::string to_string() const;

    bool operator==(const AdmissionError&) const = default;

private:
    AdmissionError(Kind kind, std::string text, std::optional<AdmissionFault> fault = std::nullopt)
        : kind_(kind), text_(std::move(text)), fault_(fault) {}
    Kind kind_;
    std::string text_;
    std::optional<AdmissionFault> fault_;
};

// "Malformed", "Mismatch", "Truncated", "TrailingBytes", "NotCanonical", "TooLong".
std::string_view debug_string(AdmissionError::Kind kind) noexcept;

template <class T>
using Result = std::expected<T, AdmissionError>;

inline std::unexpected<AdmissionError> fail(AdmissionError error) {
    return std::unexpected(std::move(error));
}

}  // namespace pelu_admission
