// One WebSocket connection to the relay over TLS. Every blocking step (name
// lookup, TCP connect, the TLS and WebSocket handshakes, each send and each
// receive) is bounded by a deadline on the monotonic clock, so a relay that
// stalls can never hang the thread that owns the socket.
//
// A socket belongs to one thread. Other threads may only cut it: its
// watchdog (armed at the connect deadline until the owner takes it out) and
// a Stopper shut the TCP connection down, which ends whatever the owner is
// blocked in with an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "relvo_mac/deadline/watchdog.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::relay {

using Clock = deadline::Clock;

// The largest message, and the largest frame, the socket takes in.
inline constexpr std::size_t kMaxMessage = 263'168;

// Where the relay is: its base URL, and the file of the one authority its
// certificate must chain to (the system's roots when absent).
struct Settings {
    std::string url;
    std::optional<std::filesystem::path> ca_file;
};

// What a URL names: the host for the lookup and for the certificate check,
// the port, and the request target (path and query).
struct Endpoint {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool port_given = false;
    std::string target;
};

// Parses the URL: the parser's own text when it doesn't parse, "relay URL
// has no host" when it names none. The port is the URL's, else 443 for
// "wss" and 80 otherwise.
io::Result<Endpoint> endpoint(std::string_view url);

// An I/O error of kind other with the text given: the form every failure of
// the TLS or WebSocket client takes.
io::Error other(std::string_view text);

struct Message {
    enum class Kind : std::uint8_t { Binary, Text };
    Kind kind = Kind::Binary;
    crypto::Bytes bytes;

    bool is_text() const noexcept { return kind == Kind::Text; }
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// Cuts a socket's connection from another thread: holds a second descriptor
// of its TCP connection.
class Stopper {
public:
    explicit Stopper(io::OwnedFd fd) noexcept : fd_(std::move(fd)) {}
    // Shuts the connection down both ways; an error (already gone) is
    // ignored.
    void stop() const noexcept;
    // A second descriptor, for a watchdog to own.
    io::Result<io::OwnedFd> duplicate() const { return io::duplicate(fd_.get()); }

private:
    io::OwnedFd fd_;
};

// Wakes the owner of a socket out of a receive, which then ends as "timed
// out" at once (nothing received yet). Safe from any thread, and harmless
// once the socket has gone.
class Waker {
public:
    struct State;
    explicit Waker(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void wake() const;

private:
    std::shared_ptr<State> state_;
};

class Socket {
public:
    // Connects to the URL by the deadline; the watchdog stays armed at the
    // deadline until the owner takes it out. Only "wss" URLs are taken.
    static io::Result<Socket> connect(std::string_view url,
                                      const std::optional<std::filesystem::path>& ca_file,
                                      Clock::time_point deadline);

    // One binary message, written out whole; bounded by the time that was
    // left when the socket connected.
    io::Result<void> send(crypto::ByteView bytes);
    // The next data message, by the deadline. Pings are answered while it
    // waits. "timed out" leaves the socket as it was: the next receive picks
    // up where this one stopped.
    io::Result<Message> recv(Clock::time_point deadline);

    // Disarms the watchdog by handing it over (drop it to disarm).
    std::optional<deadline::Watchdog> take_watchdog() noexcept {
        return std::exchange(watchdog_, std::nullopt);
    }
    io::Result<Stopper> stopper() const;
    Waker waker() const;

    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    struct Connection;

private:
    void close() noexcept;
    Socket(std::unique_ptr<Connection> connection,
           std::optional<deadline::Watchdog> watchdog) noexcept;

    std::unique_ptr<Connection> connection_;
    std::optional<deadline::Watchdog> watchdog_;
};

}  // namespace relvo_mac::relay
