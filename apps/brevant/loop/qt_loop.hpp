// The app's main thread as Qt runs it: posted work, timers and watched
// descriptors arrive through Qt's own event loop, so models and widgets
// share one thread.
#pragma once

#include <QSocketNotifier>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "brevant_app/loop/loop.hpp"

namespace brevant {

class QtLoop final : public brevant_app::loop::Loop {
public:
    // On the thread of the running QCoreApplication.
    QtLoop();
    ~QtLoop() override;
    QtLoop(const QtLoop&) = delete;
    QtLoop& operator=(const QtLoop&) = delete;

    void post(brevant_app::loop::Task task) override;
    brevant_app::loop::Timer after(std::chrono::milliseconds delay, brevant_app::loop::Task task) override;
    void cancel(brevant_app::loop::Timer timer) override;
    brevant_app::loop::Watch watch(int fd, std::function<void()> readable) override;
    void unwatch(brevant_app::loop::Watch watch) override;

    // Waits until every background task has ended (their results, posted
    // for a loop that no longer runs, are dropped with the loop). For
    // quitting: before the objects those tasks use go.
    void join_workers() { workers_.join(); }

protected:
    void start_background(brevant_app::loop::Task work) override;

private:
    brevant_app::loop::Posted posted_;
    brevant_app::loop::Timers timers_;
    std::unique_ptr<QSocketNotifier> posted_ready_;
    std::unique_ptr<QSocketNotifier> timers_due_;
    std::uint64_t next_watch_ = 0;
    std::map<std::uint64_t, QSocketNotifier*> watches_;
    // Last, so that its threads are joined before the rest goes.
    brevant_app::loop::Workers workers_;
};

}  // namespace brevant
