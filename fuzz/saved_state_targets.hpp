// What the fuzzer of the saved state checks, shared with the test that
// replays its corpus. A state that reads has passed its check, writes back
// to exactly the bytes it was read from, reads back equal, and loads (load
// only gives up what a restart gives up; it never finds a broken rule in a
// state that read).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/saved/saved.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_saved_state(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView in(data, size);
    auto state = relvo_core::saved::SavedState::from_bytes(in);
    if (!state) return std::nullopt;
    if (!state->check()) return "saved state: read a state that fails its check";
    auto out = state->to_bytes();
    if (!out || !std::ranges::equal(*out, in)) return "saved state: read then written differs";
    auto again = relvo_core::saved::SavedState::from_bytes(*out);
    if (!again || !(*again == *state)) return "saved state: written then read differs";
    for (const std::uint64_t now : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
        auto loaded = state->load(now);
        if (!loaded) return "saved state: a state that read doesn't load";
        if (loaded->state && !loaded->state->to_bytes())
            return "saved state: loaded to a state that doesn't write";
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
