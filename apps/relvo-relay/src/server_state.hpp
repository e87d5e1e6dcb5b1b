// The server's shared state, between the listener (server.cpp) and the
// connections' sessions (session.hpp, one unit for TLS and one for plain
// WebSocket): the hub behind its lock, the ledger, and each connection's
// way back into its session.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relvo_relay/hub.hpp"
#include "relvo_relay/server.hpp"

namespace relvo_relay {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::uint64_t steady_ms();
std::uint64_t unix_now();

struct SessionBase {
    virtual ~SessionBase() = default;
    // Under the server's lock, from any thread: books what the action will
    // hold in the session's queue. False when it can't be booked; the
    // session is then closed for it and the action dropped.
    virtual bool book(const Outgoing& out) = 0;
    // From any thread: queue one outgoing action on the session's strand
    // (booked by `book` first unless it is a close).
    virtual void deliver(Outgoing out) = 0;
    // From any thread: cut the connection.
    virtual void shut() = 0;
};

// The side-band answers logged with --log-answers, written on a thread of
// their own, so that standard output that nobody reads stops only that
// thread. What clients send decides how many answers there are: at most
// kLinesPerSecond of them a second are queued, at most kQueued wait, and
// the rest are dropped and counted, their number written once lines go out
// again.
class AnswerLog {
public:
    static constexpr std::size_t kLinesPerSecond = 64;
    static constexpr std::size_t kQueued = 256;

    // Starts the writer (detached: at exit it may be blocked in a write).
    AnswerLog();
    // From any thread, never under the server's lock; never blocks on the
    // output.
    void add(std::string line);

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable ready;
        std::deque<std::string> lines;
        std::size_t dropped = 0;
        std::chrono::steady_clock::time_point second{};
        std::size_t this_second = 0;
    };
    static void write_out(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What a new connection is told: nothing (it is admitted), or why it is
// refused once its WebSocket is open.
struct Admission {
    bool admitted = false;
    std::string_view reason;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(net::io_context& io, const ServerOptions& options);

    net::io_context& io;
    ssl::context tls;
    bool plain;
    std::unique_ptr<AnswerLog> answers;  // with --log-answers
    const Limits limits;
    // Refused connections told so at once, at most.
    const std::size_t refusing_at_once;
    std::shared_ptr<Ledger> ledger;
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0;
    // Refused connections being told so (not admitted, so not booked).
    std::atomic<int> refusing{0};

    std::mutex mu;
    Hub hub;
    std::unordered_map<ConnId, std::weak_ptr<SessionBase>> sessions;
    ConnId next = 1;
    bool stopped = false;
    net::steady_timer sweeper;
    // The store's writer: a thread of its own that commits what the hub
    // queued, off the lock (see write_out).
    std::mutex write_mu;
    std::condition_variable write_wake;
    bool write_due = false;
    bool write_stop = false;
    std::thread writer;
    std::size_t load_high = 0;
    std::chrono::steady_clock::time_point last_trim{};

    ConnId add(std::weak_ptr<SessionBase> session, const Target& target, const Address& from,
               std::uint64_t accepted, std::shared_ptr<Account> account);
    bool holding(ConnId id);
    void refuse_held(ConnId id);
    // A connection's binary message: its signatures are checked without
    // the lock (the hub's begin and finish are each taken under it). False
    // when it is a side-band query past its limits for this second: the
    // session gives it again later and reads nothing more meanwhile.
    bool binary(ConnId id, const Message& m);
    void closed(ConnId id);
    void sweep();
    void trim();
    // Under the lock: wakes the writer if the hub has queued writes.
    void wake_writer();
    // The writer's loop, until stop_writer(): takes what is queued (under
    // the lock), commits it in one transaction (without it), then gives the
    // hub what it came to (under it again). What is queued meanwhile goes
    // in the next commit.
    void write_out();
    void stop_writer();
    // Under the lock, so that the actions of one message reach each
    // session's strand before those of the sender's next message.
    void dispatch(std::vector<Outgoing> outs);

    void accept(std::size_t index);
    void launch(tcp::socket socket);
};

// Each accepted socket's kernel buffers, at the sizes booked for them.
void fix_socket_buffers(tcp::socket& socket);
// Closes the socket; abortively (its unsent data dropped with it) when the
// client hasn't taken everything sent to it, so that the kernel doesn't go
// on holding that data after the relay has let the connection go.
void close_socket(tcp::socket& socket);

// Start a session for an accepted connection (session_tls.cpp, and in a
// debugging build session_plain.cpp).
void start_tls_session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
                       Admission admission);
#ifdef BREVANT_TEST_PLAIN_RELAY
void start_plain_session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
                         Admission admission);
#endif

}  // namespace relvo_relay
