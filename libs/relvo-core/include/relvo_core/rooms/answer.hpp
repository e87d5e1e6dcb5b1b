// The relay's answers to side-band queries, classified. The relay is not
// trusted: its answer only chooses what a device tries next, so nothing here
// authenticates it and any text it sends maps to some kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"

namespace relvo_core::rooms {

struct Answer {
    enum class Kind : std::uint8_t {
        // Exactly "OK:registered".
        Registered,
        // Begins "ERR:room auth failed: " (the blank included).
        RoomAuthFailed,
        // Begins "ERR:cannot resolve group for " (the blank included).
        CannotResolve,
        // Any other text beginning "OK:" or "ERR:".
        Other,
        // No answer, bytes that are not UTF-8, or anything else.
        Unreadable,
    };

    // Never fails.
    static Kind read(std::optional<crypto::ByteView> answer) noexcept;
};

// "Registered", …: the kind's debug form.
std::string_view debug_string(Answer::Kind kind) noexcept;

}  // namespace relvo_core::rooms
