/*
 * An event loop whose clock moves only in advance() and whose descriptors count as ready only when
 * readable() is called. Posted tasks run before the timers and again after each one, and
 * background work runs at once on the caller's thread.
 */
#include "brevant_app/loop/fake_loop.hpp"

namespace brevant_app::loop {

void FakeLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

Timer FakeLoop::after(std::chrono::milliseconds delay, Task task) {
    return due_.add(now_ + std::max(delay, std::chrono::milliseconds(0)), std::move(task));
}

void FakeLoop::cancel(Timer timer) { due_.cancel(timer); }

Watch FakeLoop::watch(int fd, std::function<void()> readable) {
    const Watch w{++next_watch_};
    watches_.emplace(w.id, std::pair{fd, std::move(readable)});
    return w;
}

void FakeLoop::unwatch(Watch watch) { watches_.erase(watch.id); }

void FakeLoop::start_background(Task work) { work(); }

std::size_t FakeLoop::run_posted() {
    std::size_t ran = 0;
    while (true) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return ran;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
        ++ran;
    }
}

void FakeLoop::advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    run_posted();
    while (auto due = due_.take_due(until)) {
        // The clock stands at the timer's own time while its task runs: in an advance from 0 to 10
        // s, a task due at 3 s can set a 2 s timer that still fires, at 5 s.
        now_ = due->first;
        due->second();
        run_posted();
    }
    now_ = until;
}

void FakeLoop::readable(int fd) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, watched] : watches_)
        if (watched.first == fd) ids.push_back(id);
    for (auto id : ids) {
        const auto it = watches_.find(id);
        if (it == watches_.end()) continue;
        // Copied, since the callback may unwatch itself and so destroy the stored function.
        const auto readable = it->second.second;
        readable();
    }
    run_posted();
}

bool FakeLoop::watched(int fd) const {
    for (const auto& [id, watched] : watches_)
        if (watched.first == fd) return true;
    return false;
}

}  // namespace brevant_app::loop
