/*
 * Words and logs the failure to start a thread, and keeps one process-wide callback that can fake
 * such failures: fail_starts sets it, and injected_failure returns its number, or 0 without one.
 */
#include "relvo_mac/threads/start.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "relvo_mac/log.hpp"

namespace relvo_mac::threads {

namespace {

struct Injected {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::function<int()> failure;
};

Injected& injected() {
    static Injected i;
    return i;
}

}  // namespace

namespace detail {
int injected_failure() noexcept {
    auto& i = injected();
    // With no callback set, this costs one atomic load and no lock.
    if (!i.set.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(i.mutex);
    // Tested again because fail_starts may have cleared it since the load. It runs under the
    // mutex, so it must not call fail_starts.
    return i.failure ? i.failure() : 0;
}
}  // namespace detail

std::string not_started(std::string_view what, const io::Error& error) {
    return "couldn't start a thread to " + std::string(what) + ": " + error.to_string();
}

void log_not_started(std::string_view what, const io::Error& error) {
    const std::string line = not_started(what, error);
    const std::string reason = error.to_string();
    // The lambda owns its text, so it doesn't depend on the caller's view.
    const std::string task(what);
    log_noted(peer_refusals(),
              Throttle::Kind{"thread " + task + " " + std::to_string(error.os_code()), line,
                             [task, reason](std::uint64_t n) {
                                 return "couldn't start a thread to " + task + " " +
                                        std::to_string(n) + (n == 1 ? " time" : " times") +
                                        " in the last minute: " + reason;
                             },
                             kCallersPool});
}

namespace testing {
void fail_starts(std::function<int()> failure) {
    auto& i = injected();
    std::lock_guard lock(i.mutex);
    // Must come before the move, which leaves `failure` unspecified.
    i.set.store(static_cast<bool>(failure), std::memory_order_release);
    i.failure = std::move(failure);
}
}  // namespace testing

}  // namespace relvo_mac::threads
