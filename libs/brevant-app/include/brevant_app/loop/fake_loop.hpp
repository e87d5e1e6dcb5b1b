// A loop for tests: nothing happens until the test says so. Time is the
// test's own, starting at 0; background work runs at once on the caller's
// thread, and its result is posted like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "brevant_app/loop/loop.hpp"

namespace brevant_app::loop {

class FakeLoop final : public Loop {
public:
    void post(Task task) override;
    Timer after(std::chrono::milliseconds delay, Task task) override;
    void cancel(Timer timer) override;
    Watch watch(int fd, std::function<void()> readable) override;
    void unwatch(Watch watch) override;

    // Runs posted work until none is left; how many tasks ran.
    std::size_t run_posted();
    // Moves the clock on, firing each timer as its time comes (earliest
    // first, posted work run after each).
    void advance(std::chrono::milliseconds by);
    // Tells the watchers of `fd` that it is readable.
    void readable(int fd);

    std::chrono::milliseconds now() const noexcept { return now_; }
    std::size_t timers() const noexcept { return due_.size(); }
    bool watched(int fd) const;

protected:
    void start_background(Task work) override;

private:
    std::chrono::milliseconds now_{0};
    std::uint64_t next_watch_ = 0;
    std::mutex mutex_;  // posting is allowed from any thread
    std::deque<Task> posted_;
    Deadlines<std::chrono::milliseconds> due_;
    std::map<std::uint64_t, std::pair<int, std::function<void()>>> watches_;
};

}  // namespace brevant_app::loop
