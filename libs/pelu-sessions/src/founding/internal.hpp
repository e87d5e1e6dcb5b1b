// Error helpers shared by the founding session's source files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "pelu_sessions/sessions/founding.hpp"

namespace pelu_sessions::sessions::founding::internal {

inline std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

// A validation error with only a context and a message.
inline std::unexpected<CryptoError> refuse(std::string_view context, std::string_view message) {
    return fail(CryptoError::validation(std::string(context), std::string(message)));
}

// A call in the wrong state: the state it needs and the one it found.
inline CryptoError invalid_state(std::string_view expected, FoundingState got) {
    return CryptoError::InvalidState{std::string(expected), std::string(debug_string(got)),
                                     pelu_types::error::Operation::Keygen};
}

}  // namespace pelu_sessions::sessions::founding::internal
