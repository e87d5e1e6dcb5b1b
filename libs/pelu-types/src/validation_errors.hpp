// Builds the validation errors of the certified-state checks in one shape.
#pragma once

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

}  // namespace pelu_types::internal
