// How one agent request was settled. The answering thread, the request
// worker and the local-read registry share it; whoever settles it first
// decides what the others do.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace relvo_mac::helper {

enum class Settled : std::uint8_t {
    group_approved = 0,     // the password is being opened
    at_the_mac = 1,         // the person approved at the Mac; the reader handed the value
    group_declined = 2,     // the group's final refusal
    asker_gone = 3,         // the asking program stopped reading or waiting
    declined_at_the_mac = 4,
    expired_or_failed = 5,
};

struct Outcome {
    std::mutex mutex;
    std::optional<Settled> settled;  // none while unsettled
};

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now();

}  // namespace relvo_mac::helper
