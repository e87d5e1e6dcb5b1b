// What the app's frame fuzzer checks, shared with the test that replays its
// corpus: a frame that reads is written back by the app to exactly the
// input; anything else is Malformed, which carries nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brevant_app/helper/frames.hpp"
#include "crypto/bytes.hpp"
#include "relvo_mac/frames/frames.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_app_frame(const std::uint8_t* data, std::size_t size) {
    namespace frames = brevant_app::helper::frames;
    const crypto::ByteView input(data, size);
    const auto read = frames::read(input);
    if (!read) return std::nullopt;
    std::size_t total = 1;
    for (const auto part : read->parts) {
        if (part.data() < input.data() || part.data() + part.size() > input.data() + size)
            return "a part points outside the input";
        total += 4 + part.size();
    }
    if (total != size) return "the parts do not fill the frame";
    const auto again = frames::frame(read->kind, read->parts);
    if (size > relvo_mac::frames::kMaxBody) {
        if (again) return "a frame above the helper's limit was written";
        return std::nullopt;
    }
    if (!again) return "a frame that reads does not write back";
    if (!crypto::ct_equal(*again, input)) return "a frame writes back differently";
    return std::nullopt;
}

}  // namespace brevant_fuzz
