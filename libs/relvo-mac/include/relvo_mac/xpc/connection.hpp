// The app's two services, the panel and the reader, each a Unix stream
// socket of its own. A message is a 4-byte big-endian length and one helper
// frame body of at most 1 MiB; a length of 0 is a message without a frame,
// delivered as an empty body. Only the owner's copies of the app and the
// reader are let in: the peer must have connected as the allowed user with
// the app's group as its effective group. The app's programs are installed
// setgid to that group and no user is in it, so no other program of the
// owner's has it; the kernel records both ids at connect, whatever the
// process runs afterwards.
//
// Each accepted peer has a thread of its own that reads its messages in
// order and hands each to the handler, then tells the handler once, without
// a body, that the peer has gone (end of stream, an error, a message too
// long, or a cancel from this side). Handlers are called on these threads
// and guard their own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::xpc {

inline constexpr std::string_view kPanelService = "com.kolvane.relvo.panel";
inline constexpr std::string_view kReaderService = "com.kolvane.relvo.reader";

inline constexpr std::size_t kMaxMessage = 1 << 20;
// How long a peer may leave a message of ours unread before it is ended.
inline constexpr std::chrono::seconds kSendLimit{10};

struct State;

// A listener or a peer. Copies share the connection, which is released when
// the last copy goes; two values are equal exactly when they share it.
class Connection {
public:
    // The listener of a service on its listening socket (from the service
    // manager or bound by the helper). Stops the process with "libxpc made
    // no listener" when there is none.
    static Connection mach_service_listener(io::OwnedFd listening_socket);

    using Handler = std::function<void(const Connection& peer, std::optional<crypto::ByteView> body)>;

    // Starts accepting peers of `allowed_uid` running with `allowed_gid` as
    // their effective group, and returns at once. The handler lives as long
    // as the listener. A refused peer is logged and closed before anything
    // of it is read. A thread that can't start is the error, here for the
    // listener's own and in the log for a peer's (closed unheard).
    io::Result<void> listen(std::uint32_t allowed_uid, std::uint32_t allowed_gid,
                            Handler handler) const;

    // One message, whole, from any thread. A peer that has gone is not
    // reported here: its end reaches the handler. A peer that takes none of
    // it for kSendLimit is ended.
    void send(crypto::ByteView body) const;

    // Ends the connection from this side (a peer's end is then delivered; a
    // listener accepts no more).
    void cancel() const;

    bool operator==(const Connection& other) const noexcept { return state_ == other.state_; }

    explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A message's body: a view that lives for the call, in locked memory that is
// wiped afterwards (a reader may hand over a secret). Keep a copy.
using Deliver = void (*)(void* context, const Connection& peer, const crypto::ByteView* message);

// Turns the shim's delivery into a call of the boxed Handler at `context`.
void deliver(void* context, const Connection& peer, const crypto::ByteView* message);

}  // namespace relvo_mac::xpc

// The accept machinery: checks each new peer, then delivers its messages
// (a body, or null once it has gone) to `deliver` with `context`, which must
// outlive the listener.
relvo_mac::io::Result<void> relvo_xpc_listen(const relvo_mac::xpc::Connection& listener,
                                             std::uint32_t allowed_uid, std::uint32_t allowed_gid,
                                             void* context, relvo_mac::xpc::Deliver deliver);
