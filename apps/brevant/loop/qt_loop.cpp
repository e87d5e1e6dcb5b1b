/*
 * Feeds posted tasks, due timers and watched descriptors into Qt's event loop: each has a
 * descriptor whose notifier, once it is readable, runs the matching work, while background work
 * goes to the workers instead.
 */
#include "qt_loop.hpp"

namespace brevant {

namespace loop = brevant_app::loop;

QtLoop::QtLoop()
    : posted_ready_(std::make_unique<QSocketNotifier>(posted_.fd(), QSocketNotifier::Read)),
      timers_due_(std::make_unique<QSocketNotifier>(timers_.fd(), QSocketNotifier::Read)) {
    QObject::connect(posted_ready_.get(), &QSocketNotifier::activated, [this] { posted_.run(); });
    QObject::connect(timers_due_.get(), &QSocketNotifier::activated, [this] { timers_.fire(); });
}

QtLoop::~QtLoop() {
    // The notifiers have no Qt parent, so the map owns them; the descriptors they watch stay open.
    for (auto& [id, notifier] : watches_) delete notifier;
}

void QtLoop::post(loop::Task task) { posted_.push(std::move(task)); }

loop::Timer QtLoop::after(std::chrono::milliseconds delay, loop::Task task) {
    return timers_.add(delay, std::move(task));
}

void QtLoop::cancel(loop::Timer timer) { timers_.cancel(timer); }

loop::Watch QtLoop::watch(int fd, std::function<void()> readable) {
    // Counting up before use makes the first id 1, and an id isn't handed out again after unwatch.
    const loop::Watch w{++next_watch_};
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [readable = std::move(readable)] { readable(); });
    watches_.emplace(w.id, notifier);
    return w;
}

void QtLoop::unwatch(loop::Watch watch) {
    const auto it = watches_.find(watch.id);
    if (it == watches_.end()) return;
    // It may be the one whose signal is being delivered now.
    it->second->setEnabled(false);
    // Deletion waits for the event loop, so a callback may unwatch itself.
    it->second->deleteLater();
    watches_.erase(it);
}

void QtLoop::start_background(loop::Task work) { workers_.start(std::move(work)); }

}  // namespace brevant
