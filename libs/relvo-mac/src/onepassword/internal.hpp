// Helpers shared by the 1Password sources.
#pragma once

#include <string_view>

namespace relvo_mac::onepassword::internal {

// Whether the text holds a NUL byte, which a path or an argument can't carry.
inline bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

}  // namespace relvo_mac::onepassword::internal
