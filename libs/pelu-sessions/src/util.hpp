// Small helpers of the toolkit's error texts.
#pragma once

#include <span>
#include <string>

#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/session.hpp"

namespace pelu_sessions::detail {

inline std::string prefix(const sessions::AuthKey& key) {
    return pelu_types::session::auth_key_hex_prefix(key);
}

// "[0, 1, 1]"
template <class Range>
std::string rank_list(const Range& ranks) {
    std::string out = "[";
    bool first = true;
    for (auto r : ranks) {
        if (!first) out += ", ";
        out += std::to_string(static_cast<unsigned>(r));
        first = false;
    }
    return out + "]";
}

}  // namespace pelu_sessions::detail
