// What the fuzzer of the signing round frame checks, shared with the test
// that replays its corpus. A frame that reads must write back to a frame
// that reads to the same messages, keep its caps, and agree with the
// reader of its round alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/attempt/attempt.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_signing_round(const std::uint8_t* data, std::size_t size) {
    using relvo_core::attempt::Attempt;
    using relvo_core::attempt::Frame;
    const crypto::ByteView in(data, size);
    auto frame = Frame::read(in);
    auto round = Attempt::round_of(in);
    if (!frame) {
        // Field 1 alone may still name a round; nothing more to hold it to.
        return std::nullopt;
    }
    if (frame->messages.empty()) {
        if (round || round.error().text() != "an empty signing round")
            return "round_of: an empty first field read as a round";
    } else if (!round || *round != frame->messages.front().round) {
        return "round_of: another round than the frame's first message";
    }
    auto written = frame->to_bytes();
    if (!written) return "frame: read but won't write";
    auto again = Frame::read(*written);
    if (!again) return "frame: written form doesn't read";
    if (again->messages != frame->messages || again->seen != frame->seen)
        return "frame: read, written and read again differs";
    auto twice = again->to_bytes();
    if (!twice || !std::ranges::equal(*twice, *written)) return "frame: writing isn't stable";
    if (written->size() > 8 + 2 * relvo_core::attempt::kMaxRoundSize)
        return "frame: a field over its cap was read";
    return std::nullopt;
}

}  // namespace brevant_fuzz
