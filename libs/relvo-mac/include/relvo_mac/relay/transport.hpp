// The helper's two users of the relay, each on sockets of its own:
//
// - the group loop, through RoomTransport (the core's Network): the group's
//   room as a signer, setup channels, and one-off side-band queries; every
//   frame and every change of a connection goes back to the loop as an
//   event in its inbox;
// - an agent request, through RelayTransport: the group's room as a
//   requester, for the request's life.
//
// Room and setup connections are QueuedLinks: a worker thread owns the
// socket, with one bounded queue of frames out and one of results in. The
// worker never waits on a queue, so a consumer that stops taking loses the
// connection instead of stalling it, and memory stays bounded.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/host/inbox.hpp"
#include "relvo_core/host/network.hpp"
#include "relvo_mac/approver/link.hpp"
#include "relvo_mac/relay/socket.hpp"

namespace relvo_mac::relay {

// Frames waiting to go out, and results waiting to be taken, per link.
inline constexpr std::size_t kQueueCapacity = 64;
// How long the worker receives before it looks at the outgoing queue again.
inline constexpr auto kReceiveSlice = std::chrono::milliseconds(50);
inline constexpr auto kOpenLimit = std::chrono::seconds(30);
inline constexpr auto kSidebandLimit = std::chrono::seconds(10);

// The URLs, each the base URL followed directly by the path.
std::string signer_url(std::string_view base, std::string_view room_id_hex);
std::string requester_url(std::string_view base, std::string_view room_id_hex);
std::string setup_url(std::string_view base, const crypto::ByteArray<16>& channel);

// Whether a text on a room connection is the relay's error notice to a
// wake (FF 05): a text that begins "ERR:" and carries "0x05", as relays
// word it (ours says "ERR:wake refused (0x05)"). The request path answers it
// by waking again, a bounded number of times, so nothing else hangs on it.
constexpr bool is_wake_refusal(std::string_view text) noexcept {
    return text.starts_with("ERR:") && text.find("0x05") != std::string_view::npos;
}

namespace detail {
struct Outgoing;
struct Incoming;
}  // namespace detail

// One end that feeds a link's outgoing queue. Copies share the queue; the
// queue closes when the last end goes.
class FrameSender {
public:
    enum class Refused : std::uint8_t { Full, Closed };

    explicit FrameSender(std::shared_ptr<detail::Outgoing> queue);
    FrameSender(const FrameSender& other);
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender();

    // A copy of the frame onto the queue, without waiting.
    std::optional<Refused> push(crypto::ByteView frame) const;

private:
    std::shared_ptr<detail::Outgoing> queue_;
};

class QueuedLink final : public approver::Link {
public:
    // Both queues, and the worker on its own thread with the socket; a
    // thread that couldn't start is the error, and the socket is closed.
    static io::Result<std::unique_ptr<QueuedLink>> spawn(Socket socket);

    io::Result<void> enqueue(crypto::ByteView frame) override;
    io::Result<std::optional<approver::Incoming>> recv(Clock::time_point deadline) override;

    // Another end of the outgoing queue, for the group loop's connection.
    const FrameSender& sender() const noexcept { return out_; }

    QueuedLink(FrameSender out, std::shared_ptr<detail::Incoming> in)
        : out_(out), in_(std::move(in)) {}
    ~QueuedLink() override;
    QueuedLink(const QueuedLink&) = delete;
    QueuedLink& operator=(const QueuedLink&) = delete;

    // The worker: every queued frame leaves before the next receive, each
    // receive lasts at most a slice, and nothing it offers waits.
    static void work(Socket socket, std::shared_ptr<detail::Outgoing> out,
                     std::shared_ptr<detail::Incoming> in);

private:
    FrameSender out_;
    std::shared_ptr<detail::Incoming> in_;
};

// A link's outgoing end as the group loop's connection.
class RoomConnection final : public relvo_core::device::runtime::Connection {
public:
    explicit RoomConnection(const FrameSender& out) : out_(out) {}
    // State "the room's connection didn't take it" when the queue is full or
    // the connection has ended.
    relvo_core::Result<void> send(crypto::ByteView frame) override;

private:
    FrameSender out_;
};

// Side-band sockets kept for the next query of the same runtime and key.
// Only the stamp being served may park; a newer stamp closes them all.
class Sideband {
public:
    using Stamp = relvo_core::host::Stamp;
    enum class Standing : std::uint8_t { Stale, Current, Newer };

    // Under the caller's lock: how the stamp stands against the one served.
    // A newer one becomes the served stamp, and the sockets parked until
    // then are handed back for the caller to close outside the lock.
    Standing admit(const Stamp& stamp, std::vector<Socket>& to_close);
    // The socket parked under (stamp, key), if any.
    std::optional<Socket> take(const Stamp& stamp, std::uint32_t key);
    // Parks the socket under (stamp, key). A stale stamp closes it instead;
    // a newer one first closes every parked socket; a socket parked there
    // before is closed.
    void put(const Stamp& stamp, std::uint32_t key, Socket socket);

    std::size_t parked() const noexcept { return parked_.size(); }

private:
    using Key = std::tuple<crypto::ByteArray<16>, std::uint64_t, std::uint32_t>;
    std::optional<Stamp> served_;
    std::map<Key, Socket> parked_;
};

class RoomTransport final : public relvo_core::host::Network {
public:
    // The transport with no side-band socket parked yet; shared, because
    // the group loop holds it as its Network.
    static std::shared_ptr<RoomTransport> create(Settings relay, relvo_core::host::Inbox inbox);
    RoomTransport(Settings relay, relvo_core::host::Inbox inbox);

    relvo_core::Result<void> join(const relvo_core::host::Stamp& stamp,
                                  const relvo_core::rooms::Connect& room,
                                  std::uint64_t join_number) override;
    relvo_core::Result<void> sideband(const relvo_core::host::Stamp& stamp, std::uint64_t query,
                                      const relvo_core::rooms::Op& op) override;
    relvo_core::Result<void> push(const relvo_core::host::Stamp& stamp, std::uint64_t call,
                                  const relvo_core::device::runtime::PushRequest& request) override;
    // The setup events carry the 16-byte room as their channel id; the
    // connection's number has no place in them.
    relvo_core::Result<void> setup(const relvo_core::host::Stamp& stamp, std::uint64_t number,
                                   const crypto::ByteArray<16>& channel) override;

    // Connects to the room's signer URL, disarms the connect watchdog and
    // sends the first frame.
    static io::Result<Socket> open(const Settings& relay, std::string_view url,
                                   crypto::ByteView first, Clock::time_point deadline);

    // How many side-band sockets are parked (for tests).
    std::size_t parked() const;

private:
    relvo_core::host::Inbox inbox_;
    Settings relay_;
    struct Store {
        std::mutex mutex;
        Sideband sideband;
    };
    std::shared_ptr<Store> sideband_;
};

class RelayTransport final : public approver::Transport {
public:
    explicit RelayTransport(Settings relay) : relay_(std::move(relay)) {}

    io::Result<std::unique_ptr<approver::Link>> open(
        const relvo_core::room::Room& room, const relvo_core::room::RelayCredentials& credentials,
        Clock::time_point deadline) override;
    crypto::Bytes wake(const relvo_core::room::Room& room,
                       const relvo_core::room::RelayCredentials& credentials) override;

private:
    Settings relay_;
};

}  // namespace relvo_mac::relay
