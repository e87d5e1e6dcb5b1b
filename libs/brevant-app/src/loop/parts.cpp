/*
 * Supplies the pieces of an event loop: a task queue, timers that share one timerfd, and worker
 * threads. The queue and the timers each own a non-blocking descriptor that turns readable when
 * there is something to do; run() and fire() drain it and then run the tasks. Posted and Workers
 * lock a mutex, but Timers doesn't, so its calls must not overlap between threads.
 */
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "brevant_app/loop/loop.hpp"
#include "relvo_mac/fatal.hpp"

namespace brevant_app::loop {

namespace {

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::int64_t boottime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Posted::Posted() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) relvo_mac::fatal("the main thread's queue has no eventfd");
}

Posted::~Posted() { ::close(fd_); }

void Posted::push(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Posted::run() {
    // Drained before the swap: a push in between leaves the descriptor readable, at worst for an
    // empty run. The other order could clear the signal of a task still queued.
    drain(fd_);
    std::vector<Task> now;
    {
        std::lock_guard lock(mutex_);
        now.swap(queue_);
    }
    for (auto& task : now) task();
}

Timers::Timers() : fd_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (fd_ < 0) relvo_mac::fatal("the main thread has no timerfd");
}

Timers::~Timers() { ::close(fd_); }

Timer Timers::add(std::chrono::milliseconds delay, Task task) {
    const std::int64_t at = boottime_ns() + std::chrono::nanoseconds(std::max(delay, {})).count();
    const Timer timer = due_.add(at, std::move(task));
    arm();
    return timer;
}

void Timers::cancel(Timer timer) {
    due_.cancel(timer);
    arm();
}

void Timers::fire() {
    drain(fd_);
    const std::int64_t now = boottime_ns();
    while (auto due = due_.take_due(now)) due->second();
    arm();
}

void Timers::arm() {
    itimerspec when{};
    if (const auto earliest = due_.earliest()) {
        // Absolute, so that time spent asleep counts; 0 would disarm, and a
        // deadline already past must still fire.
        const std::int64_t at = std::max<std::int64_t>(*earliest, 1);
        when.it_value.tv_sec = at / 1'000'000'000;
        // A time of 1,500,000,000 ns becomes 1 s and 500,000,000 ns. With no timer left both
        // fields stay 0, which disarms.
        when.it_value.tv_nsec = at % 1'000'000'000;
    }
    if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
        relvo_mac::fatal("the main thread's timer couldn't be set");
}

Workers::~Workers() { join(); }

void Workers::join() {
    for (;;) {
        std::list<Worker> taken;
        {
            std::lock_guard lock(mutex_);
            if (workers_.empty()) return;
            // Splicing moves the list nodes without moving the workers, whose running threads hold
            // references to them.
            taken.splice(taken.end(), workers_);
        }
        // Joined outside the lock: a worker may start another.
        taken.clear();
    }
}

void Workers::start(Task work) {
    std::lock_guard lock(mutex_);
    // Erasing a worker joins its thread, so one still at work would block here with the lock held.
    std::erase_if(workers_, [](const Worker& w) { return w.finished.load(); });
    auto& worker = workers_.emplace_back();
    try {
        worker.thread = std::jthread([&worker, work = std::move(work)]() mutable {
            work();
            worker.finished = true;
        });
    } catch (const std::system_error&) {
        relvo_mac::fatal("failed to spawn thread");
    }
}

}  // namespace brevant_app::loop
