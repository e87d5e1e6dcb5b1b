// The one way into the group loop from other threads: a first-in first-out
// channel of events. The relay threads, the panel handler and the arming
// code each hold a copy of the sending side; the loop thread holds the one
// receiving side. Room and setup frames are counted while they wait, and at
// most 128 of them may: a relay that floods the loop loses frames, never the
// app's commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "relvo_core/host/event.hpp"

namespace relvo_core::host {

// The most room and setup frames queued and not yet taken by the loop.
inline constexpr std::uint64_t kMaxFramesInFlight = 128;

namespace detail {
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Event> events;
    // Room and setup frames queued and not yet taken.
    std::atomic<std::uint64_t> in_flight{0};
    // No copy of the sending side is left.
    bool no_senders = false;
    // The receiving side is gone: the loop has ended.
    bool ended = false;
};

// Shared by every copy of one Inbox; when the last copy goes, the receiver
// learns that no sender is left.
struct Senders {
    explicit Senders(std::shared_ptr<Channel> channel) : channel(std::move(channel)) {}
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    ~Senders();

    std::shared_ptr<Channel> channel;
};
}  // namespace detail

class Inbox {
public:
    // Queues the event. False when the loop has ended (the event is dropped,
    // so that a sender never counts an event as queued that no loop will
    // take), and for a room or setup frame while 128 are in flight (the
    // frame is dropped and the count left as it is).
    bool send(Event event) const;

    // Room and setup frames queued and not yet taken.
    std::uint64_t in_flight() const noexcept;

private:
    friend std::pair<Inbox, class Receiver> inbox();
    explicit Inbox(std::shared_ptr<detail::Senders> senders) : senders_(std::move(senders)) {}

    std::shared_ptr<detail::Senders> senders_;
};

// The loop thread's side. Dropping it ends the loop for every sender.
class Receiver {
public:
    struct Timeout {};
    // Every copy of the Inbox is gone.
    struct Closed {};
    using Received = std::variant<Event, Timeout, Closed>;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    // The next event, waiting at most `ms` milliseconds for one. Taking a
    // frame lowers the count in flight.
    Received receive_for(std::uint64_t ms);

private:
    friend std::pair<Inbox, Receiver> inbox();
    explicit Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

    std::shared_ptr<detail::Channel> channel_;
};

// A new channel, with no frame in flight.
std::pair<Inbox, Receiver> inbox();

}  // namespace relvo_core::host
