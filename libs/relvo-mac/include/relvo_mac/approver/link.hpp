// What an agent request's path needs of the relay: a queued connection to
// the group's room in the requester role, alive for the request's life, and
// the wake frames it sends on it.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "crypto/bytes.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_mac/deadline/watchdog.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::approver {

// What comes in on a link: a frame of the room, or the relay's notice that
// it refused something (a wake), which carries nothing.
struct Incoming {
    struct Frame {
        crypto::Bytes bytes;
    };
    struct RelayError {};
    std::variant<Frame, RelayError> item;

    bool is_frame() const noexcept { return std::holds_alternative<Frame>(item); }
    const crypto::Bytes& frame() const { return std::get<Frame>(item).bytes; }
};

class Link {
public:
    virtual ~Link() = default;
    // Queues a copy of the frame without waiting: "the relay isn't keeping
    // up" (would-block) when the queue is full, "the relay connection
    // closed" (broken pipe) when the connection has ended.
    virtual io::Result<void> enqueue(crypto::ByteView frame) = 0;
    // The next incoming item by the deadline; nothing when the deadline
    // passed; the error that ended the connection, then "the relay
    // connection closed" once everything has been taken.
    virtual io::Result<std::optional<Incoming>> recv(deadline::Clock::time_point deadline) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Opens the room as a requester, signed in with a fresh token; the link
    // is cut at the deadline at the latest.
    virtual io::Result<std::unique_ptr<Link>> open(
        const relvo_core::room::Room& room, const relvo_core::room::RelayCredentials& credentials,
        deadline::Clock::time_point deadline) = 0;
    // The room's wake frame for the current time.
    virtual crypto::Bytes wake(const relvo_core::room::Room& room,
                               const relvo_core::room::RelayCredentials& credentials) = 0;
};

}  // namespace relvo_mac::approver
