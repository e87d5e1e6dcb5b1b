// The quoting of texts in error messages, under the name this library's
// sources use.
#pragma once

#include <string>
#include <string_view>

#include "pelu_types/debug_text.hpp"

namespace pelu_types::internal {

inline std::string debug_quoted(std::string_view text) {
    return debug_text::quoted(text);
}

}  // namespace pelu_types::internal
