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
// The document may nest as deep as its bytes allow (a 64 KiB record holds
// 32,768 levels), so the arrays and objects still to visit wait in a list
// on the heap rather than on the calling thread's stack. Growing that list
// may fail for want of memory; under noexcept that ends the program, which
// then leaves no text behind unwiped in a process that goes on.
inline void wipe_document(WipingJson& document) noexcept {
    std::vector<WipingJson*> waiting{&document};
    while (!waiting.empty()) {
        WipingJson& value = *waiting.back();
        waiting.pop_back();
        if (value.is_string()) {
            wipe_text(value.get_ref<WipingString&>());
        } else if (value.is_structured()) {
            for (auto& member : value) waiting.push_back(&member);
        }
    }
}

}  // namespace brevant_app::text
