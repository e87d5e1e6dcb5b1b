// The one error type of the capsule library. Every failure carries a fixed
// lower-case text and one of three kinds; callers wrap the error whole (the
// device core has a variant that carries it) or embed its display text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ve_capsule::error {

class Error {
public:
    // In this order; the numbers 0, 1, 2 are the kinds' positions.
    enum class Kind { PointDecode, DegenerateInput, Verification };

    // The constructors that turn a detail text into an error. A check that
    // runs both while sealing and while verifying is handed one of them
    // (as an ErrorCtor), so one finding is DegenerateInput while sealing and
    // Verification while verifying.
    static Error PointDecode(std::string_view text) { return Error(Kind::PointDecode, text); }
    static Error DegenerateInput(std::string_view text) {
        return Error(Kind::DegenerateInput, text);
    }
    static Error Verification(std::string_view text) { return Error(Kind::Verification, text); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    // The display form: the kind's prefix followed by the text, e.g.
    // "degenerate input rejected: public key is the identity".
    std::string to_string() const;
    // The kind's name and the text: DegenerateInput("public key is the identity").
    std::string debug_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

    Kind kind_;
    std::string text_;
};

using ErrorCtor = Error (*)(std::string_view);

// "SEC1 point decode failed: ", "degenerate input rejected: ", "proof verification failed: ".
std::string_view display_prefix(Error::Kind kind) noexcept;
// "PointDecode", "DegenerateInput", "Verification".
std::string_view name(Error::Kind kind) noexcept;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> point_decode(std::string_view text) {
    return std::unexpected(Error::PointDecode(text));
}
inline std::unexpected<Error> degenerate(std::string_view text) {
    return std::unexpected(Error::DegenerateInput(text));
}
inline std::unexpected<Error> verification(std::string_view text) {
    return std::unexpected(Error::Verification(text));
}

}  // namespace ve_capsule::error
