// The app's main thread: every model and window lives on it, and work from
// anywhere else reaches them only through it. A Loop is that thread's queue
// of work, its timers, and the descriptors it watches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevant_app::loop {

using Task = std::move_only_function<void()>;

struct Timer {
    std::uint64_t id = 0;
    bool operator==(const Timer&) const = default;
};
struct Watch {
    std::uint64_t id = 0;
    bool operator==(const Watch&) const = default;
};

class Loop {
public:
    virtual ~Loop() = default;

    // From any thread: `task` runs on the loop's thread, after everything
    // posted before it.
    virtual void post(Task task) = 0;

    // On the loop's thread: `task` runs once, `delay` from now on the
    // continuous clock (CLOCK_BOOTTIME, which goes on counting while the
    // machine sleeps), unless it is cancelled first.
    virtual Timer after(std::chrono::milliseconds delay, Task task) = 0;
    // A timer that has fired or was cancelled is let be.
    virtual void cancel(Timer timer) = 0;

    // On the loop's thread: `readable` runs whenever `fd` has something to
    // read, until unwatched. The descriptor stays the caller's.
    virtual Watch watch(int fd, std::function<void()> readable) = 0;
    virtual void unwatch(Watch watch) = 0;

    // `work` runs on a thread of its own; what it returns is handed to
    // `done` on the loop's thread. `work` captures what it needs by value.
    template <class Work, class Done>
    void background(Work work, Done done) {
        start_background([this, work = std::move(work), done = std::move(done)]() mutable {
            if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                work();
                post([done = std::move(done)]() mutable { done(); });
            } else {
                auto result = work();
                post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
            }
        });
    }

protected:
    virtual void start_background(Task work) = 0;
};

// Single-shot tasks by deadline, earliest first (in the order set when two
// are due together): the bookkeeping of every loop's timers.
template <class Time>
class Deadlines {
public:
    Timer add(Time at, Task task) {
        const Timer timer{++next_};
        due_.emplace(std::pair{at, timer.id}, std::move(task));
        deadlines_.emplace(timer.id, at);
        return timer;
    }
    // A timer that has fired or was cancelled is let be.
    void cancel(Timer timer) {
        const auto it = deadlines_.find(timer.id);
        if (it == deadlines_.end()) return;
        due_.erase({it->second, timer.id});
        deadlines_.erase(it);
    }
    std::optional<Time> earliest() const {
        if (due_.empty()) return std::nullopt;
        return due_.begin()->first.first;
    }
    // The earliest timer due by `now`, taken out, with its deadline. One at
    // a time: its task may set or cancel others.
    std::optional<std::pair<Time, Task>> take_due(Time now) {
        if (due_.empty() || now < due_.begin()->first.first) return std::nullopt;
        auto node = due_.extract(due_.begin());
        deadlines_.erase(node.key().second);
        return std::pair{node.key().first, std::move(node.mapped())};
    }
    std::size_t size() const noexcept { return due_.size(); }

private:
    std::uint64_t next_ = 0;
    std::map<std::pair<Time, std::uint64_t>, Task> due_;
    std::map<std::uint64_t, Time> deadlines_;
};

// The parts every real loop is made of, for the loops of this library and
// the one over Qt's event loop.

// Posted work behind an eventfd that is readable while any waits.
class Posted {
public:
    Posted();
    ~Posted();
    Posted(const Posted&) = delete;
    Posted& operator=(const Posted&) = delete;

    int fd() const noexcept { return fd_; }
    void push(Task task);
    // Runs what is queued now, in order; what those tasks post waits for
    // the next turn.
    void run();

private:
    int fd_;
    std::mutex mutex_;
    std::vector<Task> queue_;
};

// Single-shot timers behind a timerfd on CLOCK_BOOTTIME that is readable
// once the earliest is due.
class Timers {
public:
    Timers();
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    int fd() const noexcept { return fd_; }
    Timer add(std::chrono::milliseconds delay, Task task);
    void cancel(Timer timer);
    // Runs every timer that is due, earliest first.
    void fire();

private:
    void arm();

    int fd_;
    // In nanoseconds of CLOCK_BOOTTIME.
    Deadlines<std::int64_t> due_;
};

// Threads for background work, each joined before this goes.
class Workers {
public:
    Workers() = default;
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void start(Task work);
    // Waits until every thread started so far, and any they start, has
    // ended.
    void join();

private:
    struct Worker {
        std::atomic<bool> finished{false};
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

// CLOCK_BOOTTIME now, in nanoseconds.
std::int64_t boottime_ns();

}  // namespace brevant_app::loop
