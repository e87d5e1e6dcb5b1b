// The socket on Boost.Beast over OpenSSL. Each socket drives its own
// io_context with asynchronous operations, run by the owning thread only
// for as long as a step may take. A receive that reaches its deadline leaves
// its read outstanding rather than cancelling it (a WebSocket stream can't
// resume a cancelled read); the next receive goes on with the same read.
#include "relvo_mac/relay/socket.hpp"

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The relay links' workers are detached and may still be ending their TLS
// sessions while the process exits. OpenSSL's own clean-up at exit would free
// what they are using, and leave the per-thread state of any that ends after
// it behind; the system takes it all back instead. This runs before the
// program uses OpenSSL, which has to be the case for the option to count.
[[maybe_unused]] const bool kOpenSslOutlivesTheWorkers =
    ::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::string_view kNoHost = "relay URL has no host";
constexpr std::string_view kNotResolved = "relay host didn't resolve";
constexpr std::string_view kClosed = "the relay closed the connection";
#ifndef BREVANT_TEST_PLAIN_RELAY
constexpr std::string_view kNotWss = "the relay URL must use wss";
#endif

io::Error closed() {
    return io::Error::connection_aborted(kClosed);
}

bool remaining(Clock::time_point deadline) {
    return Clock::now() < deadline;
}

// Whether an error means the connection is over, as opposed to a fault of
// what came over it.
bool is_closed(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::bad_descriptor ||
           ec == asio::error::operation_aborted || ec == asio::error::shut_down;
}

// --- the resolver thread ----------------------------------------------------

// What the resolver thread hands back: the first address, none, or the
// resolver's error. Shared with the thread, which may outlive the wait.
struct Lookup {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::variant<std::monostate, tcp::endpoint, io::Error> result;
};

void resolve(std::shared_ptr<Lookup> lookup, std::string host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::variant<std::monostate, tcp::endpoint, io::Error> result;
    if (rc == EAI_SYSTEM) {
        result = io::Error::os(errno);
    } else if (rc != 0) {
        result = other(::gai_strerror(rc));
    } else {
        // Only the first address is ever tried.
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            tcp::endpoint ep;
            std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
            ep.resize(a->ai_addrlen);
            result = ep;
            break;
        }
        ::freeaddrinfo(found);
    }
    std::lock_guard lock(lookup->mutex);
    lookup->result = std::move(result);
    lookup->done = true;
    lookup->ready.notify_all();
}

io::Result<tcp::endpoint> lookup(const std::string& host, std::uint16_t port,
                                 Clock::time_point deadline) {
    auto shared = std::make_shared<Lookup>();
    if (auto started = threads::start([shared, host, port] { resolve(shared, host, port); });
        !started)
        return io::fail(
            io::Error::os(started.error().os_code(),
                          threads::not_started("look up the relay's address", started.error())));
    std::unique_lock lock(shared->mutex);
    if (!shared->ready.wait_until(lock, deadline, [&] { return shared->done; }))
        return io::fail(io::Error::timed_out());
    if (auto* ep = std::get_if<tcp::endpoint>(&shared->result)) return *ep;
    if (auto* e = std::get_if<io::Error>(&shared->result)) return io::fail(*e);
    return io::fail(other(kNotResolved));
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

io::Error other(std::string_view text) {
    return io::Error::other(text);
}

io::Result<Endpoint> endpoint(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return io::fail(other(parsed.error().message()));
    Endpoint e;
    e.scheme = std::string(parsed->scheme());
    switch (parsed->host_type()) {
        case boost::urls::host_type::ipv6:
        case boost::urls::host_type::ipvfuture:
            e.host = std::string(parsed->host_address());
            break;
        default:
            e.host = parsed->host();
    }
    if (!parsed->has_authority() || e.host.empty()) return io::fail(other(kNoHost));
    if (parsed->has_port() && !parsed->port().empty()) {
        const auto port = parsed->port_number();
        if (port == 0 && parsed->port() != "0") return io::fail(other("relay URL has a bad port"));
        e.port = port;
        e.port_given = true;
    } else {
        e.port = e.scheme == "wss" ? 443 : 80;
    }
    e.target = std::string(parsed->encoded_path());
    if (e.target.empty()) e.target = "/";
    if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
    return e;
}

// --- the connection ---------------------------------------------------------

struct Waker::State {
    asio::io_context io;
    std::atomic<bool> woken{false};
};

void Waker::wake() const {
    if (!state_) return;
    // The handler holds the state only weakly: it waits in the state's own
    // queue, and a strong hold there would keep the state (and its queue)
    // alive for ever once nobody runs it.
    asio::post(state_->io, [state = std::weak_ptr<State>(state_)] {
        if (auto held = state.lock()) held->woken.store(true);
    });
}

struct Socket::Connection {
    using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

    std::shared_ptr<Waker::State> shared = std::make_shared<Waker::State>();
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::optional<Stream> ws;
    // How long one send may take: what was left of the connect deadline
    // when the connection was made.
    Clock::duration write_limit{};
    bool ended = false;

    // The outstanding read, kept across receives that time out.
    bool reading = false;
    bool read_done = false;
    error_code read_error;
    beast::flat_buffer buffer;

    asio::io_context& io() { return shared->io; }
    tcp::socket& tcp_socket() { return beast::get_lowest_layer(*ws); }

    // Runs handlers until `done` holds or the deadline passes (or a waker
    // fires, when `wakeable`); whether `done` holds.
    template <class Done>
    bool run(Done done, Clock::time_point deadline, bool wakeable = false) {
        while (!done()) {
            if (wakeable && shared->woken.load()) return false;
            if (io().stopped()) io().restart();
            if (io().run_one_until(deadline) == 0 && !remaining(deadline)) return done();
        }
        return true;
    }

    // Ends the connection and lets every outstanding operation finish.
    void end() {
        ended = true;
        error_code ignored;
        tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_socket().close(ignored);
        io().restart();
        io().poll();
    }

    // Reads a message piece by piece, so that one over the limit is caught
    // by our own count and the connection dropped at once; the client's own
    // limit would first try a closing handshake, whose outcome (not the
    // size) would then be the error.
    void start_read() {
        reading = true;
        read_done = false;
        read_error = {};
        too_big = false;
        buffer.clear();
        read_piece();
    }
    void read_piece() {
        ws->async_read_some(buffer, kMaxMessage + 1 - buffer.size(),
                            [this](error_code ec, std::size_t) {
                                if (!ec && buffer.size() > kMaxMessage) {
                                    too_big = true;
                                    ec = websocket::error::message_too_big;
                                }
                                if (ec || ws->is_message_done()) {
                                    read_done = true;
                                    read_error = ec;
                                    return;
                                }
                                read_piece();
                            });
    }
    bool too_big = false;
};

Socket::Socket(std::unique_ptr<Connection> connection,
               std::optional<deadline::Watchdog> watchdog) noexcept
    : connection_(std::move(connection)), watchdog_(std::move(watchdog)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = std::move(other.connection_);
        watchdog_ = std::move(other.watchdog_);
    }
    return *this;
}
Socket::~Socket() { close(); }

void Socket::close() noexcept {
    // The watchdog first, then the connection, whose outstanding operations
    // finish before it goes.
    watchdog_.reset();
    if (connection_ && connection_->ws) connection_->end();
    connection_.reset();
}

io::Result<Socket> Socket::connect(std::string_view url,
                                   const std::optional<std::filesystem::path>& ca_file,
                                   Clock::time_point deadline) {
    auto where = endpoint(url);
    if (!where) return io::fail(where.error());
#ifndef BREVANT_TEST_PLAIN_RELAY
    // Anything but TLS would let whoever sits between us and the relay read
    // and change every frame; a developer build may allow it for debugging.
    if (where->scheme != "wss") return io::fail(other(kNotWss));
#endif
    const bool tls = where->scheme == "wss";
    if (!remaining(deadline)) return io::fail(io::Error::timed_out());

    trace::mark("relay connect");
    auto address = lookup(where->host, where->port, deadline);
    if (!address) return io::fail(address.error());
    trace::mark("relay host resolved");
    if (!remaining(deadline)) return io::fail(io::Error::timed_out());

    auto c = std::make_unique<Connection>();
    if (tls) {
        error_code ec;
        c->tls.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) {
            if (ca_file)
                c->tls.load_verify_file(ca_file->string(), ec);
            else
                c->tls.set_default_verify_paths(ec);
        }
        if (ec) return io::fail(other(ec.message()));
    }
    c->ws.emplace(c->io(), c->tls);
    // A backstop only: reads stop at the limit by their own count.
    c->ws->read_message_max(2 * kMaxMessage);

    // TCP connect with what is left as its time-out.
    {
        bool done = false;
        error_code ec;
        c->tcp_socket().async_connect(*address, [&](error_code e) { done = true, ec = e; });
        if (!c->run([&] { return done; }, deadline)) {
            c->end();
            return io::fail(io::Error::timed_out());
        }
        if (ec) return io::fail(io::Error::os(ec.value()));
    }
    trace::mark("relay TCP connected");
    // Frames are small and often go out two at a time (a frame and its
    // wake): without this, the second waits for the relay's delayed
    // acknowledgement of the first, some 40 ms on loopback. The bytes sent
    // are the same either way.
    {
        error_code ignored;
        c->tcp_socket().set_option(tcp::no_delay(true), ignored);
    }

    auto dup = io::duplicate(c->tcp_socket().native_handle());
    if (!dup) {
        c->end();
        return io::fail(dup.error());
    }
    auto watchdog = deadline::Watchdog::start(deadline, std::move(*dup));
    if (!watchdog) {
        c->end();
        return io::fail(
            io::Error::os(watchdog.error().os_code(),
                          threads::not_started("guard the relay connection", watchdog.error())));
    }
    c->write_limit = std::max(deadline - Clock::now(), Clock::duration::zero());

    // From here the watchdog bounds the handshakes: it shuts the connection
    // down at the deadline, which ends the operation under way. Should its
    // thread not have run by then, this one makes the same cut, so that a
    // handshake under way at the deadline ends the same way whichever
    // comes first, and however late this thread runs: once the connection
    // is shut down the operation's end is ready, and is taken even after
    // the grace. The grace only matters if that cut somehow doesn't land.
    const auto hard_stop = deadline + std::chrono::seconds(1);
    auto failed = [&](io::Error e) -> io::Result<Socket> {
        c->end();
        return io::fail(std::move(e));
    };
    auto handshake = [&](auto done) {
        if (c->run(done, deadline)) return true;
        error_code ignored;
        c->tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (c->run(done, hard_stop)) return true;
        c->io().poll();
        return done();
    };

    if (tls) {
        SSL* ssl = c->ws->next_layer().native_handle();
        // The server name goes out with the hello unless the host is an
        // address; the certificate must name the host either way.
        if (is_ip_literal(where->host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), where->host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, where->host.c_str());
            SSL_set1_host(ssl, where->host.c_str());
        }
        bool done = false;
        error_code ec;
        c->ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            [&](error_code e) { done = true, ec = e; });
        if (!handshake([&] { return done; })) return failed(io::Error::timed_out());
        if (ec) {
            std::string text = ec.message();
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                text += std::string(": ") + X509_verify_cert_error_string(verify);
            return failed(other(text));
        }
        trace::mark("relay TLS handshake done");
    }

    {
        std::string host =
            where->host.find(':') != std::string::npos ? "[" + where->host + "]" : where->host;
        if (where->port_given) host += ":" + std::to_string(where->port);
        bool done = false;
        error_code ec;
        c->ws->async_handshake(host, where->target, [&](error_code e) { done = true, ec = e; });
        if (!handshake([&] { return done; })) return failed(io::Error::timed_out());
        if (ec) return failed(is_closed(ec) ? closed() : other(ec.message()));
    }
    c->ws->binary(true);
    trace::mark("relay WebSocket open");
    return Socket(std::move(c), std::move(*watchdog));
}

io::Result<void> Socket::send(crypto::ByteView bytes) {
    auto& c = *connection_;
    if (c.ended || !c.ws->is_open())
        return io::fail(other(error_code(websocket::error::closed).message()));
    bool done = false;
    error_code ec;
    c.ws->binary(true);
    c.ws->async_write(asio::buffer(bytes.data(), bytes.size()), [&](error_code e, std::size_t) {
        done = true;
        ec = e;
    });
    if (!c.run([&] { return done; }, Clock::now() + c.write_limit)) {
        // A write cut short leaves half a frame on the wire: the connection
        // can't be used any more.
        c.end();
        return io::fail(other(error_code(asio::error::would_block).message()));
    }
    if (ec) {
        if (is_closed(ec)) c.ended = true;
        return io::fail(other(ec.message()));
    }
    return {};
}

io::Result<Message> Socket::recv(Clock::time_point deadline) {
    auto& c = *connection_;
    if (!remaining(deadline)) return io::fail(io::Error::timed_out());
    if (c.ended) return io::fail(closed());
    if (!c.reading) c.start_read();
    const bool done = c.run([&] { return c.read_done; }, deadline, true);
    if (c.shared->woken.exchange(false) && !done) return io::fail(io::Error::timed_out());
    if (!done) return io::fail(io::Error::timed_out());
    c.reading = false;
    if (c.read_error) {
        const auto ec = c.read_error;
        if (c.too_big) c.end();
        c.ended = true;
        if (is_closed(ec)) return io::fail(closed());
        return io::fail(other(ec.message()));
    }
    Message m;
    m.kind = c.ws->got_text() ? Message::Kind::Text : Message::Kind::Binary;
    const auto data = c.buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.bytes.assign(p, p + data.size());
    c.buffer.clear();
    return m;
}

io::Result<Stopper> Socket::stopper() const {
    auto dup = io::duplicate(connection_->tcp_socket().native_handle());
    if (!dup) return io::fail(dup.error());
    return Stopper(std::move(*dup));
}

Waker Socket::waker() const {
    return Waker(connection_->shared);
}

void Stopper::stop() const noexcept {
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace relvo_mac::relay
