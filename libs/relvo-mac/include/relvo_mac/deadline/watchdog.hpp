// A thread that shuts a connection down at a deadline unless its owner
// disarms it first. Blocking reads and writes on a socket whose peer may
// stall are bounded this way: the shutdown wakes every thread blocked on the
// connection with an error or end of stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::deadline {

using Clock = std::chrono::steady_clock;

// What the watchdog thread and its handle share. Nothing is ever sent; the
// handle only tells the thread that it has been dropped.
struct Channel {
    std::mutex mutex;
    std::condition_variable dropped_cv;
    bool dropped = false;
};

// The disarm handle. Keeping it alive keeps the watchdog armed; dropping it
// disarms it. It fires at most once and never re-arms.
class Watchdog {
public:
    // Starts the thread, which owns `duplicate` (a second descriptor of the
    // guarded connection) and closes it when it ends. A deadline already
    // past fires at once. A thread that cannot start is the system's error,
    // and `duplicate` is closed: nothing guards the connection then, so its
    // owner must not block on it.
    static io::Result<Watchdog> start(Clock::time_point deadline, io::OwnedFd duplicate);

    Watchdog(Watchdog&&) noexcept = default;
    Watchdog& operator=(Watchdog&& other) noexcept;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { disarm(); }

private:
    explicit Watchdog(std::shared_ptr<Channel> channel) noexcept : channel_(std::move(channel)) {}
    void disarm() noexcept;

    std::shared_ptr<Channel> channel_;
};

// The watchdog thread: wait for the handle's drop until the deadline; if
// the deadline comes first, shut the connection down in both directions.
// Either way, close the duplicate.
void run(std::shared_ptr<Channel> channel, Clock::time_point deadline, io::OwnedFd duplicate);

}  // namespace relvo_mac::deadline
