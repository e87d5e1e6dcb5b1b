#include "relvo_relay/server.hpp"

#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "relvo_relay/hub.hpp"

namespace relvo_relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kRequestHeaderLimit = 8192;
// Messages are read this much at a time, so that what a connection holds
// of a message it is still sending is booked as it grows.
constexpr std::size_t kReadChunk = 64u << 10;
// What every connection may hold without asking the byte limits: part of a
// message it is sending, and one largest message waiting to go out to it.
// Connections the limits count bound the sum; the allowance is what keeps
// a well-behaved exchange going while the limits are full.
constexpr std::size_t kReadAllowance = 64u << 10;
constexpr std::size_t kQueueAllowance = kMaxMessage;
// A read buffer above this is given back once its message is done, so that
// an idle connection keeps no large buffer.
constexpr std::size_t kKeptReadBuffer = 16u << 10;
// Connections over the limits are told so in a WebSocket close; this many
// at a time, and the rest are cut without a word.
constexpr int kRefusingAtOnce = 64;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Once what the relay holds has fallen by this much (a connection counted
// as 64 KiB of buffers and state), the allocator is asked to give its free
// pages back, at most once a second, and after any fall at all once things
// have been quiet for a few seconds: after a flood the process shrinks back
// rather than keeping its high-water mark.
constexpr std::size_t kTrimStep = 4u << 20;
constexpr std::size_t kConnectionEstimate = 64u << 10;
constexpr auto kTrimEvery = std::chrono::seconds(1);
constexpr auto kTrimQuiet = std::chrono::seconds(3);

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

struct SessionBase {
    virtual ~SessionBase() = default;
    // From any thread: queue one outgoing action on the session's strand.
    virtual void deliver(Outgoing out) = 0;
    // From any thread: cut the connection.
    virtual void shut() = 0;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(net::io_context& io, const ServerOptions& options)
        : io(io),
          tls(ssl::context::tls_server),
          plain(options.plain),
          log_answers(options.log_answers),
          limits(options.limits),
          ledger(std::make_shared<Ledger>(options.limits)),
          hub(options.limits, ledger, options.wake_refusals),
          sweeper(io) {}

    net::io_context& io;
    ssl::context tls;
    bool plain;
    bool log_answers;
    const Limits limits;
    std::shared_ptr<Ledger> ledger;
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0;
    std::atomic<int> refusing{0};

    std::mutex mu;
    Hub hub;
    std::unordered_map<ConnId, std::weak_ptr<SessionBase>> sessions;
    ConnId next = 1;
    bool stopped = false;
    net::steady_timer sweeper;

    ConnId add(std::weak_ptr<SessionBase> session, const Target& target, const Address& from,
               std::uint64_t accepted) {
        std::lock_guard lock(mu);
        const ConnId id = next++;
        sessions.emplace(id, std::move(session));
        dispatch(hub.open(id, target, from, accepted));
        return id;
    }
    bool holding(ConnId id) {
        std::lock_guard lock(mu);
        return hub.holding(id);
    }
    void refuse_held(ConnId id) {
        std::lock_guard lock(mu);
        dispatch(hub.refuse_held(id));
    }
    void sweep() {
        sweeper.expires_after(kSweepEvery);
        sweeper.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(self->mu);
                if (self->stopped) return;
                self->dispatch(self->hub.sweep(steady_ms()));
            }
            self->trim();
            self->sweep();
        });
    }
    // On the sweeper's timer only.
    void trim() {
        const std::size_t load = ledger->held() + ledger->connections() * kConnectionEstimate;
        load_high = std::max(load_high, load);
        const auto now = std::chrono::steady_clock::now();
        const bool fell = load_high - load >= kTrimStep && now - last_trim >= kTrimEvery;
        const bool settled = load_high > load && now - last_trim >= kTrimQuiet;
        if (!fell && !settled) return;
        malloc_trim(0);
        load_high = load;
        last_trim = now;
    }
    std::size_t load_high = 0;
    std::chrono::steady_clock::time_point last_trim{};
    void binary(ConnId id, const Message& m) {
        const std::uint64_t now = unix_now();
        std::lock_guard lock(mu);
        auto outs = hub.binary(id, m, now);
        // A side-band query (FF and its kind) is answered by one text to
        // its sender.
        if (log_answers && m->size() >= 2 && (*m)[0] == 0xFF)
            for (const Outgoing& o : outs)
                if (o.to == id && o.kind == Outgoing::Kind::Text && o.data) {
                    char kind[8];
                    std::snprintf(kind, sizeof kind, "0x%02X", (*m)[1]);
                    std::printf("relvo-relay: side-band %s answered %.*s\n", kind, static_cast<int>(o.data->size()),
                                reinterpret_cast<const char*>(o.data->data()));
                    std::fflush(stdout);
                }
        dispatch(std::move(outs));
    }
    void closed(ConnId id) {
        const std::uint64_t at = steady_ms();
        std::lock_guard lock(mu);
        sessions.erase(id);
        dispatch(hub.closed(id, at));
    }
    // Under the lock, so that the actions of one message reach each
    // session's strand before those of the sender's next message.
    void dispatch(std::vector<Outgoing> outs) {
        for (Outgoing& o : outs) {
            auto it = sessions.find(o.to);
            if (it == sessions.end()) continue;
            if (auto s = it->second.lock()) s->deliver(std::move(o));
        }
    }

    void accept(std::size_t index);
    void launch(tcp::socket socket);
};

namespace {

Address address_of(const tcp::socket& socket) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec).address();
    if (ec) return {};
    if (remote.is_v4()) return ipv4_address(remote.to_v4().to_bytes());
    return ipv6_address(remote.to_v6().to_bytes());
}

// What the server must say to a connection it doesn't count: nothing (it is
// counted), or the reason it is refused once its WebSocket is open.
enum class Admission : std::uint8_t { Counted, FromAddress, InAll };

}  // namespace

namespace {

template <bool Tls>
using WsStream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
public:
    Session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
            Admission admission)
        requires Tls
        : server_(std::move(server)), ws_(std::move(socket), server_->tls), from_(from),
          admission_(admission) {}
    Session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
            Admission admission)
        requires(!Tls)
        : server_(std::move(server)), ws_(std::move(socket)), from_(from), admission_(admission) {}

    // Whatever the connection still has booked goes back with it.
    ~Session() override {
        server_->ledger->give(from_, queued_bytes_ + booked_read_);
        if (admission_ == Admission::Counted) server_->ledger->leave(from_);
        else --server_->refusing;
    }

    void start() {
        net::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->opening(); });
    }

    void deliver(Outgoing out) override {
        net::post(ws_.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->enqueue(std::move(out));
        });
    }

    void shut() override {
        net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->cut(); });
    }

private:
    void opening() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(server_->limits.auth_seconds));
        if constexpr (Tls) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](error_code ec) {
                    if (ec) return self->cut();
                    self->read_request();
                });
        } else {
            read_request();
        }
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(kRequestHeaderLimit);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->cut();
                             self->on_request();
                         });
    }

    void on_request() {
        const auto& req = parser_->get();
        auto target = parse_target(std::string_view(req.target().data(), req.target().size()));
        if (!target) {
            return respond(target.error() == TargetError::NotFound ? http::status::not_found
                                                                    : http::status::bad_request,
                           req.version());
        }
        if (!websocket::is_upgrade(req)) return respond(http::status::bad_request, req.version());
        target_ = *target;

        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessage);
        ws_.async_accept(parser_->release(), [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->cut();
            if (self->admission_ != Admission::Counted) {
                const auto why = self->admission_ == Admission::FromAddress ? kConnectionsFromAddress
                                                                            : kConnectionsInAll;
                self->enqueue({0, Outgoing::Kind::Close, nullptr, kClosePolicy, std::string(why)});
                return self->read();
            }
            self->id_ = self->server_->add(self->weak_from_this(), self->target_, self->from_,
                                           self->accepted_);
            self->read();
        });
    }

    void respond(http::status status, unsigned version) {
        response_.emplace(status, version);
        response_->set(http::field::content_type, "text/plain");
        response_->body() = status == http::status::not_found ? "not found\n" : "bad request\n";
        response_->keep_alive(false);
        response_->prepare_payload();
        http::async_write(ws_.next_layer(), *response_,
                          [self = this->shared_from_this()](error_code, std::size_t) { self->cut(); });
    }

    void read() {
        ws_.async_read_some(incoming_, kReadChunk,
                            [self = this->shared_from_this()](error_code ec, std::size_t) {
                                if (ec) return self->finish();
                                self->on_chunk();
                            });
    }

    void on_chunk() {
        const bool done = ws_.is_message_done();
        // Text from clients means nothing to the relay, nor does the rest of
        // a message it has refused or of anything sent before the
        // connection was counted.
        if (id_ == 0 || discarding_ || !ws_.got_binary()) {
            incoming_.consume(incoming_.size());
            if (done) discarding_ = false;
        } else if (!done) {
            book_read();
        } else {
            const auto data = incoming_.cdata();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            auto m = std::make_shared<const crypto::Bytes>(p, p + data.size());
            incoming_.consume(incoming_.size());
            server_->binary(id_, m);
        }
        if (done && incoming_.capacity() > kKeptReadBuffer) incoming_.shrink_to_fit();
        book_read();
        read();
    }

    // Books the read buffer as it stands. Past the allowance the byte limits
    // must make room; when they can't, a message that would be held for a
    // setup channel's absent end is refused now, and anything else (bound by
    // one message per connection) is booked regardless, so the limits still
    // see it.
    void book_read() {
        const std::size_t now = incoming_.capacity();
        if (now <= booked_read_) {
            server_->ledger->give(from_, booked_read_ - now);
            booked_read_ = now;
            return;
        }
        const std::size_t more = now - booked_read_;
        if (now > kReadAllowance && !server_->ledger->take(from_, more)) {
            if (server_->holding(id_)) {
                server_->refuse_held(id_);
                discarding_ = true;
                incoming_.consume(incoming_.size());
                incoming_.shrink_to_fit();
                return book_read();
            }
            server_->ledger->force(from_, more);
        } else if (now <= kReadAllowance) {
            server_->ledger->force(from_, more);
        }
        booked_read_ = now;
    }

    void enqueue(Outgoing out) {
        if (ended_ || closing_) return;
        if (out.kind == Outgoing::Kind::Close) {
            closing_ = true;
        } else {
            const std::size_t size = out.data ? out.data->size() : 0;
            // A reader that lets its queue fill loses its connection rather
            // than growing the relay; so does one whose queue, past its
            // allowance, finds no room under the byte limits.
            if (queue_.size() >= kQueueMessages || queued_bytes_ + size > kQueueBytes) return cut();
            if (queued_bytes_ + size <= kQueueAllowance) server_->ledger->force(from_, size);
            else if (!server_->ledger->take(from_, size)) return cut();
            queued_bytes_ += size;
        }
        queue_.push_back(std::move(out));
        if (!writing_) write_next();
    }

    void write_next() {
        if (queue_.empty() || ended_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        const Outgoing& front = queue_.front();
        if (front.kind == Outgoing::Kind::Close) {
            websocket::close_reason why(front.code);
            why.reason = front.reason.substr(0, 123);
            ws_.async_close(why, [self = this->shared_from_this()](error_code) {
                self->queue_.clear();
                self->writing_ = false;
                self->cut();
            });
            return;
        }
        ws_.binary(front.kind == Outgoing::Kind::Binary);
        ws_.async_write(net::buffer(*front.data),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                            if (ec) {
                                self->writing_ = false;
                                return self->cut();
                            }
                            const std::size_t size = self->queue_.front().data->size();
                            self->queued_bytes_ -= size;
                            self->server_->ledger->give(self->from_, size);
                            self->queue_.pop_front();
                            self->write_next();
                        });
    }

    void cut() {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        // finish() comes from the read that the close aborts; before the
        // upgrade there is no read and nothing to tell the hub.
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        server_->ledger->give(from_, queued_bytes_ + booked_read_);
        queued_bytes_ = 0;
        booked_read_ = 0;
        incoming_ = beast::flat_buffer();
        if (id_ != 0) server_->closed(id_);
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::shared_ptr<Server::State> server_;
    WsStream<Tls> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer incoming_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    Target target_;
    ConnId id_ = 0;
    const Address from_;
    const Admission admission_;
    const std::uint64_t accepted_ = steady_ms();
    std::size_t booked_read_ = 0;
    bool discarding_ = false;

    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

void Server::State::launch(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const Address from = address_of(socket);
    Admission admission = Admission::Counted;
    if (!ledger->admit(from)) {
        admission = ledger->connections() >= limits.connections ? Admission::InAll
                                                               : Admission::FromAddress;
        if (++refusing > kRefusingAtOnce) {
            --refusing;
            socket.close(ignored);
            return;
        }
    }
    if (plain) {
        std::make_shared<Session<false>>(shared_from_this(), std::move(socket), from, admission)->start();
    } else {
        std::make_shared<Session<true>>(shared_from_this(), std::move(socket), from, admission)->start();
    }
}

void Server::State::accept(std::size_t index) {
    acceptors[index].async_accept(
        net::make_strand(io), [self = shared_from_this(), index](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !self->acceptors[index].is_open()) return;
            if (!ec) {
                self->launch(std::move(socket));
                return self->accept(index);
            }
            // Out of descriptors and the like: try again shortly rather
            // than spin.
            auto timer = std::make_shared<net::steady_timer>(self->io, std::chrono::milliseconds(100));
            timer->async_wait([self, index, timer](error_code) { self->accept(index); });
        });
}

namespace {

std::expected<std::vector<net::ip::address>, std::string> addresses_of(net::io_context& io,
                                                                       const std::string& host) {
    if (host == "localhost") {
        return std::vector<net::ip::address>{net::ip::make_address("127.0.0.1"),
                                             net::ip::make_address("::1")};
    }
    error_code ec;
    auto literal = net::ip::make_address(host, ec);
    if (!ec) return std::vector<net::ip::address>{literal};
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec) return std::unexpected("couldn't resolve " + host + ": " + ec.message());
    std::vector<net::ip::address> out;
    for (const auto& r : results) {
        auto a = r.endpoint().address();
        if (std::ranges::find(out, a) == out.end()) out.push_back(a);
    }
    if (out.empty()) return std::unexpected(host + " has no address");
    return out;
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::start(net::io_context& io,
                                                                  const ServerOptions& options) {
    auto state = std::make_shared<State>(io, options);
    if (!options.plain) {
        error_code ec;
        state->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(state->tls.native_handle(), TLS1_2_VERSION);
        // An idle connection gives its record buffers back.
        SSL_CTX_set_mode(state->tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Nor does the relay keep sessions for resumption: a flood of
        // handshakes would leave them behind.
        SSL_CTX_set_session_cache_mode(state->tls.native_handle(), SSL_SESS_CACHE_OFF);
        state->tls.use_certificate_chain_file(options.cert_file, ec);
        if (ec) return std::unexpected("couldn't load the certificate " + options.cert_file + ": " + ec.message());
        state->tls.use_private_key_file(options.key_file, ssl::context::pem, ec);
        if (ec) return std::unexpected("couldn't load the key " + options.key_file + ": " + ec.message());
        if (SSL_CTX_check_private_key(state->tls.native_handle()) != 1) {
            return std::unexpected("the key doesn't belong to the certificate");
        }
    }

    auto addresses = addresses_of(io, options.host);
    if (!addresses) return std::unexpected(addresses.error());

    // Port 0 lets the system pick for the first address; the others must
    // then take the same port, which another program may hold: pick again.
    std::string last_error;
    bool bound = false;
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        state->acceptors.clear();
        std::uint16_t port = options.port;
        bool retry = false;
        last_error.clear();
        for (const auto& address : *addresses) {
            tcp::acceptor a(io);
            const tcp::endpoint ep(address, port);
            error_code ec;
            a.open(ep.protocol(), ec);
            if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
            if (!ec && address.is_v6()) a.set_option(net::ip::v6_only(true), ec);
            if (!ec) a.bind(ep, ec);
            if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
            if (ec) {
                const bool missing_family = ec == net::error::address_family_not_supported ||
                                            ec == boost::system::errc::address_not_available;
                if (missing_family && addresses->size() > 1) {
                    std::cerr << "relvo-relay: not listening on " << address.to_string() << ": "
                              << ec.message() << std::endl;
                    continue;
                }
                last_error = "couldn't listen on " + address.to_string() + " port " +
                             std::to_string(port) + ": " + ec.message();
                retry = options.port == 0 && !state->acceptors.empty() &&
                        ec == net::error::address_in_use;
                break;
            }
            if (port == 0) port = a.local_endpoint().port();
            state->acceptors.push_back(std::move(a));
        }
        if (!last_error.empty()) {
            if (retry) continue;
            return std::unexpected(last_error);
        }
        if (state->acceptors.empty()) {
            return std::unexpected("no address of " + options.host + " could be bound");
        }
        state->port = port;
        bound = true;
    }
    if (!bound) return std::unexpected(last_error);
    for (std::size_t i = 0; i < state->acceptors.size(); ++i) state->accept(i);
    state->sweep();
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() = default;

std::uint16_t Server::port() const noexcept { return state_->port; }

void Server::stop() {
    net::post(state_->io, [state = state_] {
        for (auto& a : state->acceptors) {
            error_code ignored;
            a.close(ignored);
        }
    });
    net::post(state_->io, [state = state_] { state->sweeper.cancel(); });
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (auto& [id, weak] : state_->sessions) {
        if (auto s = weak.lock()) s->shut();
    }
}

}  // namespace relvo_relay
