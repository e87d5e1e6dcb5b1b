#include "relvo_mac/deadline/watchdog.hpp"

#include <sys/socket.h>

#include "relvo_mac/threads/start.hpp"

namespace relvo_mac::deadline {

io::Result<Watchdog> Watchdog::start(Clock::time_point deadline, io::OwnedFd duplicate) {
    auto channel = std::make_shared<Channel>();
    // A thread that doesn't start takes the duplicate with it: it is closed
    // on the way out.
    auto started = threads::start([channel, deadline, duplicate = std::move(duplicate)]() mutable {
        run(std::move(channel), deadline, std::move(duplicate));
    });
    if (!started) return io::fail(started.error());
    return Watchdog(std::move(channel));
}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
    if (this != &other) {
        disarm();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

void Watchdog::disarm() noexcept {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->dropped = true;
    }
    channel_->dropped_cv.notify_one();
    channel_.reset();
}

void run(std::shared_ptr<Channel> channel, Clock::time_point deadline, io::OwnedFd duplicate) {
    bool dropped;
    {
        std::unique_lock lock(channel->mutex);
        dropped = channel->dropped_cv.wait_until(lock, deadline, [&] { return channel->dropped; });
    }
    // A failed shutdown (the peer already gone) changes nothing for the owner.
    if (!dropped) ::shutdown(duplicate.get(), SHUT_RDWR);
    duplicate.reset();
}

}  // namespace relvo_mac::deadline
