#include "brevant_app/loop/fake_loop.hpp"

namespace brevant_app::loop {

void FakeLoop::post(Task task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

Timer FakeLoop::after(std::chrono::milliseconds delay, Task task) {
    const Timer timer{++next_};
    const auto at = now_ + std::max(delay, std::chrono::milliseconds(0));
    due_.emplace(std::pair{at, timer.id}, std::move(task));
    deadlines_.emplace(timer.id, at);
    return timer;
}

void FakeLoop::cancel(Timer timer) {
    const auto it = deadlines_.find(timer.id);
    if (it == deadlines_.end()) return;
    due_.erase({it->second, timer.id});
    deadlines_.erase(it);
}

Watch FakeLoop::watch(int fd, std::function<void()> readable) {
    const Watch w{++next_};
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
    while (!due_.empty() && due_.begin()->first.first <= until) {
        auto node = due_.extract(due_.begin());
        deadlines_.erase(node.key().second);
        now_ = node.key().first;
        node.mapped()();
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
