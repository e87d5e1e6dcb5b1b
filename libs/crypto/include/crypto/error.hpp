// The error type of the cryptographic primitives.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace crypto {

enum class Errc {
    invalid_input,   // malformed or out-of-range input
    invalid_key,     // a key that is not valid for its curve or algorithm
    invalid_point,   // an encoding that is not a point of the curve
    auth_failed,     // an AEAD tag or signature that does not verify
    internal,        // the underlying library failed
};

struct Error {
    Errc code;
    std::string message;

    const std::string& to_string() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string_view message) {
    return std::unexpected(Error{code, std::string(message)});
}

}  // namespace crypto
