// What the group loop publishes for the request threads, behind one mutex.
// The evidence verifiers hold that mutex for their whole run while they
// record what they found, so a request thread that reads the context under
// the same lock sees either the finding from before or the finding and
// count of that run, never half of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <variant>

#include "relvo_core/history/history.hpp"

namespace relvo_core::host {

// A head after this device's newest one was proved.
struct NewerHead {
    history::HeadId head{};
    bool operator==(const NewerHead&) const = default;
};

// The group's certified history was proved to have split.
struct ForkFound {
    bool operator==(const ForkFound&) const = default;
};

// None, a newer head, or a fork.
using Finding = std::variant<std::monostate, NewerHead, ForkFound>;

struct Context {
    // Guards every field below.
    std::mutex mutex;
    // The revision of the saved state the context was published for.
    std::uint64_t revision = 0;
    // Raised by one for every finding recorded.
    std::uint64_t findings = 0;
    // Cleared by the runtime once it has saved the state that came with it.
    Finding finding;
};

}  // namespace relvo_core::host
