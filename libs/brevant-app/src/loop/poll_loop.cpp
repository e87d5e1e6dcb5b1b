/*
 * Runs tasks, timers and file-descriptor watchers on the thread that calls run, all from one poll.
 * Each pass builds the descriptor list afresh, sleeps without a timeout, then runs posted tasks,
 * timers and ready watchers in that order. A task posted while the loop sleeps wakes it through
 * the queue's own descriptor.
 */
#include "brevant_app/loop/poll_loop.hpp"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace brevant_app::loop {

void PollLoop::post(Task task) { posted_.push(std::move(task)); }

Timer PollLoop::after(std::chrono::milliseconds delay, Task task) { return timers_.add(delay, std::move(task)); }

void PollLoop::cancel(Timer timer) { timers_.cancel(timer); }

Watch PollLoop::watch(int fd, std::function<void()> readable) {
    const Watch w{++next_watch_};
    watches_.emplace(w.id, std::pair{fd, std::move(readable)});
    return w;
}

void PollLoop::unwatch(Watch watch) { watches_.erase(watch.id); }

void PollLoop::start_background(Task work) { workers_.start(std::move(work)); }

void PollLoop::quit() {
    quitting_ = true;
    posted_.push([] {});  // wakes the poll
}

void PollLoop::run() {
    while (!quitting_) {
        // The two fixed entries come first, so the watcher at ids[i] has its result at fds[i + 2].
        std::vector<pollfd> fds{{posted_.fd(), POLLIN, 0}, {timers_.fd(), POLLIN, 0}};
        std::vector<std::uint64_t> ids;
        for (const auto& [id, watched] : watches_) {
            fds.push_back({watched.first, POLLIN, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) posted_.run();
        if (fds[1].revents != 0) timers_.fire();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            // A task above, or a watcher before, may have unwatched it.
            const auto it = watches_.find(ids[i]);
            if (it == watches_.end()) continue;
            // Copied before the call: the watcher may unwatch itself, which destroys the function
            // stored in the map.
            const auto readable = it->second.second;
            readable();
        }
    }
}

}  // namespace brevant_app::loop
