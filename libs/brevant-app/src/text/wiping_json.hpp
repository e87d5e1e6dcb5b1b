// A JSON document whose every text, the parser's working copies included,
// lives in memory that is wiped when given back: for documents that carry
// keys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"

namespace brevant_app::text {

using WipingString = std::basic_string<char, std::char_traits<char>, crypto::WipingAllocator<char>>;
using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

// Overwrites a text in place and empties it.
inline void wipe_text(WipingString& text) noexcept {
    crypto::wipe(text.data(), text.capacity());
    text.clear();
}

// Every text of a document (values, not keys), overwritten in place.
inline void wipe_document(WipingJson& document) noexcept {
    if (document.is_string()) {
        wipe_text(document.get_ref<WipingString&>());
    } else if (document.is_structured()) {
        for (auto& member : document) wipe_document(member);
    }
}

}  // namespace brevant_app::text
