/*
 * Carries events from many senders to one receiver through a locked queue, with a cap on queued
 * frames so that they can't pile up without limit. Either side can end it: sends fail once the
 * receiver is gone, and the receiver sees Closed once the senders are gone and the queue is empty.
 */
#include "relvo_core/host/inbox.hpp"

#include <chrono>

namespace relvo_core::host {

namespace detail {
Senders::~Senders() {
    {
        // Changing the flag under the mutex keeps the receiver from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(channel->mutex);
        channel->no_senders = true;
    }
    channel->ready.notify_all();
}
}  // namespace detail

bool Inbox::send(Event event) const {
    auto& channel = *senders_->channel;
    const bool frame = is_frame(event);
    {
        std::lock_guard lock(channel.mutex);
        if (channel.ended) return false;
        if (frame) {
            // The loop lowers the count without the lock, so the check and
            // the raise are one step.
            auto count = channel.in_flight.load(std::memory_order_acquire);
            // A failed exchange reloads count, so the cap is tested again on each try. Other
            // events skip the cap.
            do {
                if (count >= kMaxFramesInFlight) return false;
            } while (!channel.in_flight.compare_exchange_weak(count, count + 1,
                                                              std::memory_order_acq_rel));
        }
        channel.events.push_back(std::move(event));
    }
    channel.ready.notify_one();
    return true;
}

std::uint64_t Inbox::in_flight() const noexcept {
    return senders_->channel->in_flight.load(std::memory_order_acquire);
}

Receiver::~Receiver() {
    // A moved-from receiver has no channel left to end.
    if (!channel_) return;
    std::deque<Event> dropped;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->ended = true;
        dropped.swap(channel_->events);
        channel_->in_flight.store(0, std::memory_order_release);
    }
    // What was left is freed here, outside the lock; secrets wipe
    // themselves.
}

Receiver::Received Receiver::receive_for(std::uint64_t ms) {
    std::unique_lock lock(channel_->mutex);
    const auto has_work = [&] { return !channel_->events.empty() || channel_->no_senders; };
    if (!channel_->ready.wait_for(lock, std::chrono::milliseconds(ms), has_work)) return Timeout{};
    // Events win over closing: whatever was queued before the last sender left is still delivered.
    if (channel_->events.empty()) return Closed{};
    Event event = std::move(channel_->events.front());
    channel_->events.pop_front();
    if (is_frame(event)) channel_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return event;
}

std::pair<Inbox, Receiver> inbox() {
    auto channel = std::make_shared<detail::Channel>();
    return {Inbox(std::make_shared<detail::Senders>(channel)), Receiver(channel)};
}

}  // namespace relvo_core::host
