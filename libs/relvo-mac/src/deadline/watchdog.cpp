#include "relvo_mac/deadline/watchdog.hpp"

#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "relvo_mac/fatal.hpp"

namespace relvo_mac::deadline {

Watchdog Watchdog::start(Clock::time_point deadline, io::OwnedFd duplicate) {
    auto channel = std::make_shared<Channel>();
    try {
        std::thread(run, channel, deadline, std::move(duplicate)).detach();
    } catch (const std::system_error&) {
        // The duplicate, not yet moved into a thread, is closed on the way out.
        fatal("failed to spawn thread");
    }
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
