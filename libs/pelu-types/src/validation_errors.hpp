// Builds the validation errors of the certified-state checks in one shape.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pelu_types/error.hpp"

namespace pelu_types::internal {

inline error::CryptoError invalid(std::string_view field, std::string message,
                                  std::optional<std::string> party = std::nullopt,
                                  std::optional<std::string> expected = std::nullopt,
                                  std::optional<std::string> got = std::nullopt) {
    return error::CryptoError::validation(std::string(field), std::move(message), std::move(party),
                                          std::move(expected), std::move(got));
}

// A validation refusal that names no party.
inline std::unexpected<error::CryptoError> refuse(std::string_view field, std::string message,
                                                  std::string expected, std::string got) {
    return std::unexpected(
        invalid(field, std::move(message), std::nullopt, std::move(expected), std::move(got)));
}

// Passes a failed step's error on unchanged.
template <class T>
std::unexpected<error::CryptoError> fail(error::Result<T>&& r) {
    return std::unexpected(std::move(r.error()));
}

}  // namespace pelu_types::internal
