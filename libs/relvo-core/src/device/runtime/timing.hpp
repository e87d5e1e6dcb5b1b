// The runtime's times that more than one of its source files keeps to
// (seconds).
#pragma once

#include <cstdint>
#include <limits>

namespace relvo_core::device::runtime::internal {

// A member counts as heard this long after its last message.
inline constexpr std::uint64_t kHeard = 120;
// Syncs are at most this far apart; a notice of another head within it only
// asks for the next.
inline constexpr std::uint64_t kSyncRepeat = 120;
// The push registrations' time when none is planned.
inline constexpr std::uint64_t kNotPlanned = std::numeric_limits<std::uint64_t>::max();

}  // namespace relvo_core::device::runtime::internal
