// The process's one validated state file in memory, behind the mutex that
// the group loop, the accept loop, the panel and the request workers share.
// Whoever also needs the armed store takes this mutex first, always.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "relvo_mac/state/state.hpp"

namespace relvo_mac::state {

struct Shared {
    std::mutex mutex;
    Stored stored;
    // How often the mutex was taken through lock(): lets tests see that a
    // path never touched the saved state.
    std::atomic<std::uint64_t> taken{0};
};

class Locked {
public:
    explicit Locked(Shared& shared) : lock_(shared.mutex), stored_(&shared.stored) {
        ++shared.taken;
    }
    Stored& operator*() const noexcept { return *stored_; }
    Stored* operator->() const noexcept { return stored_; }

private:
    std::unique_lock<std::mutex> lock_;
    Stored* stored_;
};

inline Locked lock(Shared& shared) {
    return Locked(shared);
}

}  // namespace relvo_mac::state
