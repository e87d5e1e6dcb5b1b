// A loop of its own over poll(2), for programs and tests without Qt.
#pragma once

#include <atomic>
#include <functional>
#include <map>

#include "brevant_app/loop/loop.hpp"

namespace brevant_app::loop {

class PollLoop final : public Loop {
public:
    PollLoop() = default;
    ~PollLoop() override = default;

    void post(Task task) override;
    Timer after(std::chrono::milliseconds delay, Task task) override;
    void cancel(Timer timer) override;
    Watch watch(int fd, std::function<void()> readable) override;
    void unwatch(Watch watch) override;

    // Runs the loop on this thread until quit.
    void run();
    // From any thread.
    void quit();

protected:
    void start_background(Task work) override;

private:
    Posted posted_;
    Timers timers_;
    std::atomic<bool> quitting_{false};
    std::uint64_t next_watch_ = 0;
    std::map<std::uint64_t, std::pair<int, std::function<void()>>> watches_;
    // Last, so that its threads are joined before the rest goes.
    Workers workers_;
};

}  // namespace brevant_app::loop
