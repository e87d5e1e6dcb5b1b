// One connection of the relay on Boost.Beast: the TLS handshake (or none;
// started when its turn comes at the door, see Door), the HTTP opening
// request, the WebSocket upgrade, the messages it reads and
// its outgoing queue. Included by session_tls.cpp and session_plain.cpp
// only, each of which makes one kind of it.
//
// Everything a session holds of its own traffic is booked on its account
// before it is allocated: the buffer of the message it is reading (which
// grows by doubling, old and new buffer both booked while the bytes move)
// and each message in its outgoing queue (booked when the hub's action is
// dispatched). What can't be booked closes the connection with a reason.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <type_traits>

#include "relvo_relay/tls_hello.hpp"
#include "server_state.hpp"

namespace relvo_relay::session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr std::size_t kRequestHeaderLimit = 8192;
// A message is read into a buffer that starts this large and doubles (see
// grow).
inline constexpr std::size_t kFirstRead = 1024;
// The largest message and room for the empty final frame that may end it.
inline constexpr std::size_t kLargestRead = kMaxMessage + 16;
// How long a connection being closed may take over its close.
inline constexpr auto kCloseWait = std::chrono::seconds(10);
// How long one message (or the close) may take to go out: a client that
// doesn't take it in that time loses its connection. (While a write waits,
// so does a pong, and with it the reading of the connection.)
inline constexpr auto kWriteWait = std::chrono::seconds(30);
// How soon a side-band query past its limits is given to the server again.
inline constexpr auto kQueryRetry = std::chrono::milliseconds(100);
// How soon to look again at a ClientHello's first bytes when not all of
// its headers have come.
inline constexpr auto kHelloLookAgain = std::chrono::milliseconds(20);

template <bool Tls>
using WsStream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

inline std::size_t cost_of(const Outgoing& o) { return o.data ? message_cost(o.data->capacity()) : 0; }

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
public:
    Session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
            Admission admission)
        requires Tls
        : server_(std::move(server)), ws_(std::move(socket), server_->tls), from_(from),
          admission_(admission), closer_(ws_.get_executor()), writer_(ws_.get_executor()) {
        if (admission_.admitted) account_ = std::make_shared<Account>(server_->ledger, from_);
    }
    Session(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from,
            Admission admission)
        requires(!Tls)
        : server_(std::move(server)), ws_(std::move(socket)), from_(from), admission_(admission),
          closer_(ws_.get_executor()), writer_(ws_.get_executor()) {
        if (admission_.admitted) account_ = std::make_shared<Account>(server_->ledger, from_);
    }

    // The account gives back whatever is still booked, admission included.
    ~Session() override {
        if (!admission_.admitted) server_->refusals.done();
    }

    void start() {
        // Made way for a newcomer: nothing of it is booked any more, so it
        // goes at once, without a word.
        if (account_) {
            account_->on_made_way([weak = this->weak_from_this()] {
                if (auto self = weak.lock()) self->shut();
            });
        }
        net::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->opening(); });
    }

    bool book(const Outgoing& out) override {
        if (!account_) return false;
        const Spent spent = account_->take(cost_of(out));
        if (spent == Spent::Nothing) return true;
        server_->to_session(ws_.get_executor(),
                            [self = this->shared_from_this(), spent] { self->overflow(memory_reason(spent)); });
        return false;
    }

    void deliver(Outgoing out) override {
        server_->to_session(ws_.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->enqueue(std::move(out));
        });
    }

    void shut() override {
        server_->to_session(ws_.get_executor(), [self = this->shared_from_this()] { self->cut(); });
    }

    void taken(bool later) override {
        server_->to_session(ws_.get_executor(), [self = this->shared_from_this(), later] { self->on_taken(later); });
    }

    void overflow_for(Spent spent) override {
        server_->to_session(ws_.get_executor(),
                            [self = this->shared_from_this(), spent] { self->overflow(memory_reason(spent)); });
    }

private:
    void opening() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(server_->limits.auth_seconds));
        if constexpr (Tls) {
            // The time limit holds for the look at the hello as well.
            closer_.expires_after(std::chrono::seconds(server_->limits.auth_seconds));
            closer_.async_wait([self = this->shared_from_this()](error_code ec) {
                if (!ec) self->cut();
            });
            look_at_hello();
        } else {
            read_request();
        }
    }

    // Peeks at the first record's header and the ClientHello's before
    // OpenSSL reads a byte: what they declare bounds what OpenSSL
    // allocates for them. The socket wakes the relay only once all of
    // them have come (or the client has closed); then again once the
    // whole record has, and the connection waits for its handshake's turn
    // at the door.
    void look_at_hello() {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        const int want = static_cast<int>(hello_record_ == 0 ? kHelloHead : hello_record_);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
        socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->cut();
            if (self->hello_record_ == 0) self->on_hello_head();
            else self->on_hello_record();
        });
    }

    // Woken short of what it waits for: a client that has stopped sending
    // is let go, any other looked at again shortly.
    void look_again(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) != 0) return cut();
        hello_wait_.expires_after(kHelloLookAgain);
        hello_wait_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec) return self->cut();
            self->look_at_hello();
        });
    }

    void on_hello_head() {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        const int fd = socket.native_handle();
        std::array<std::uint8_t, kHelloHead> head{};
        const ssize_t n = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return look_at_hello();
        if (n <= 0) return cut();
        const FirstRecord first =
            first_record(std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(n)));
        switch (first.start) {
        case HelloStart::Refuse:
            return cut();
        case HelloStart::Wait:
            return look_again(fd);
        case HelloStart::Take:
            break;
        }
        // The record's header and the record (at most kLargestHelloRecord
        // bytes, well within the socket's buffer).
        hello_record_ = first.size;
        on_hello_record();
    }

    void on_hello_record() {
        const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
        int come = 0;
        if (::ioctl(fd, FIONREAD, &come) != 0) return cut();
        if (static_cast<std::size_t>(come) < hello_record_) return look_again(fd);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        // The deadline (closer_) holds while it waits in line.
        in_line_ = server_->door->wait(
            from_, [strand = ws_.get_executor(), weak = this->weak_from_this()](Door::Turn turn) mutable {
                net::post(strand, [weak = std::move(weak), turn = std::move(turn)]() mutable {
                    if (auto self = weak.lock()) self->on_turn(std::move(turn));
                });
            });
        if (!in_line_) cut();
    }

    // The handshake's turn: held until the server's flight is made, or the
    // handshake ends, whichever comes first. None: its place in line went
    // to a lighter network, and it is cut.
    void on_turn(Door::Turn turn) {
        in_line_.reset();
        if (!turn) return cut();
        if (!beast::get_lowest_layer(ws_).socket().is_open()) return;
        turn_ = std::move(turn);
        closer_.cancel();
        handshake();
    }

    void handshake() {
        if constexpr (Tls) {
            flight_made_ = [this] { turn_.give_back(); };
            when_flight_made(ws_.next_layer().native_handle(), &flight_made_);
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](error_code ec) {
                                                 self->turn_.give_back();
                                                 if (ec) return self->cut();
                                                 self->read_request();
                                             });
        }
    }

    // Only the header is read: the relay takes no request with a body, and
    // the buffer it is read into never grows past the header's limit.
    void read_request() {
        parser_.emplace();
        parser_->header_limit(kRequestHeaderLimit);
        http::async_read_header(ws_.next_layer(), request_buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->cut();
                             self->on_request();
                         });
    }

    void on_request() {
        const auto& req = parser_->get();
        // A body would have to be read (or skipped) before the upgrade: a
        // request that declares one is refused without reading a byte of it.
        const auto declared = parser_->content_length();
        if ((declared && *declared != 0) || req.find(http::field::transfer_encoding) != req.end()) {
            return respond(http::status::bad_request, req.version());
        }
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
        // In its room before the client can know it was accepted: every
        // message sent in the room after that reaches it (held until its
        // credential checks out). What the hub sends it meanwhile waits
        // in the queue until the upgrade is done.
        if (admission_.admitted) id_ = server_->add(this->weak_from_this(), target_, from_, accepted_, account_);
        ws_.async_accept(parser_->release(), [self = this->shared_from_this()](error_code ec) {
            self->parser_.reset();
            self->request_buffer_ = beast::flat_buffer(0);
            if (ec) {
                self->finish();
                return self->cut();
            }
            self->upgraded_ = true;
            if (!self->admission_.admitted) {
                self->enqueue({0, Outgoing::Kind::Close, nullptr, kClosePolicy,
                               std::string(self->admission_.reason)});
                return self->read();
            }
            if (!self->writing_) self->write_next();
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

    // A counted connection reads its binary messages into `partial_`;
    // anything else (text, which means nothing to the relay, the rest of a
    // message it stopped taking, everything of a connection being closed
    // or never counted) goes through `scratch_` and is dropped.
    void read() {
        into_partial_ = id_ != 0 && !quiet_ && !discarding_;
        if (into_partial_ && filled_ == partial_.size() && !grow()) into_partial_ = false;
        const auto into = into_partial_ ? net::buffer(partial_.data() + filled_, partial_.size() - filled_)
                                        : net::buffer(scratch_);
        ws_.async_read_some(into, [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->finish();
            self->on_chunk(n);
        });
    }

    void on_chunk(std::size_t n) {
        const bool done = ws_.is_message_done();
        if (!into_partial_ || !ws_.got_binary()) {
            if (into_partial_) filled_ = 0;
            discarding_ = !done;
            return read();
        }
        filled_ += n;
        if (!done) return read();
        partial_.resize(filled_);
        take(std::make_shared<const crypto::Bytes>(std::move(partial_)));
    }

    // Gives a whole message to the hub and reads nothing more until the
    // hub has taken it (on_taken): a connection has at most one message in
    // the hub's hands, so one that sends faster than the hub takes fills
    // its own buffers, not the relay's. A side-band query past its limits
    // is given again a little later (its booking stays until it is taken).
    void take(Message m) {
        if (ended_) {
            release_partial();
            return read();
        }
        in_hub_ = m;
        server_->binary(id_, from_, this->shared_from_this(), std::move(m));
    }

    void on_taken(bool later) {
        Message m = std::move(in_hub_);
        if (later && !ended_) {
            waiting_ = std::move(m);
            retry_.expires_after(kQueryRetry);
            retry_.async_wait([self = this->shared_from_this()](error_code ec) {
                Message again = std::move(self->waiting_);
                if (ec) {
                    // Cut meanwhile: the read that follows ends it.
                    self->release_partial();
                    return self->read();
                }
                self->take(std::move(again));
            });
            return;
        }
        // The hub books it wherever it stays; the read's booking goes once
        // it has.
        m.reset();
        release_partial();
        read();
    }

    // Doubles the message buffer once the new one is booked, or goes
    // straight to the largest once doubling again would pass it: a buffer
    // just short of the largest would be freed for one of the largest, and
    // its place could hold none of them. When the new buffer can't be
    // booked, a message held for a setup channel's absent end is refused as
    // such; any other connection is closed for the memory it can't have.
    bool grow() {
        const std::size_t now = partial_.size();
        const std::size_t doubled = std::max(2 * now, kFirstRead);
        const std::size_t want = doubled * 2 > kLargestRead ? kLargestRead : doubled;
        const Spent spent = want > now ? account_->take(allocated(want)) : Spent::Address;
        if (spent != Spent::Nothing) {
            release_partial();
            quiet_ = true;
            server_->overflowed(id_, from_, this->weak_from_this(), spent);
            return false;
        }
        crypto::Bytes bigger(want);
        std::copy_n(partial_.begin(), filled_, bigger.begin());
        partial_.swap(bigger);
        bigger = crypto::Bytes();
        account_->give(booked_partial_);
        booked_partial_ = allocated(want);
        return true;
    }

    void release_partial() {
        account_->give(booked_partial_);
        partial_ = crypto::Bytes();
        filled_ = 0;
        booked_partial_ = 0;
    }

    // Everything queued that hasn't begun to go out is dropped and the
    // connection closed with the reason, after the write in flight.
    void overflow(std::string_view why) {
        if (ended_ || closing_) return;
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            const std::size_t cost = cost_of(queue_.back());
            queued_bytes_ -= cost;
            account_->give(cost);
            queue_.pop_back();
        }
        drop_held();
        enqueue({0, Outgoing::Kind::Close, nullptr, kClosePolicy, std::string(why)});
    }

    void drop_held() {
        for (const Outgoing& o : held_) {
            const std::size_t cost = cost_of(o);
            queued_bytes_ -= cost;
            if (account_) account_->give(cost);
        }
        held_.clear();
    }

    void enqueue(Outgoing out) {
        const std::size_t cost = cost_of(out);
        if (ended_ || closing_) {
            if (account_) account_->give(cost);
            return;
        }
        if (out.kind == Outgoing::Kind::Release) {
            // Seated: what was held for it goes out first, in order.
            std::ranges::move(held_, std::back_inserter(queue_));
            held_.clear();
            if (!writing_) write_next();
            return;
        }
        if (out.kind == Outgoing::Kind::Close) {
            // A connection refused never has what was held for it.
            drop_held();
            closing_ = true;
            quiet_ = true;
            closer_.expires_after(kCloseWait);
            closer_.async_wait([self = this->shared_from_this()](error_code ec) {
                if (!ec) self->cut();
            });
        } else {
            // A reader that lets its queue fill loses its connection rather
            // than growing the relay.
            if (queue_.size() + held_.size() >= kQueueMessages || queued_bytes_ + cost > kQueueBytes) {
                account_->give(cost);
                return overflow(kNotReading);
            }
            queued_bytes_ += cost;
            if (out.held) {
                held_.push_back(std::move(out));
                return;
            }
        }
        queue_.push_back(std::move(out));
        if (!writing_) write_next();
    }

    void write_next() {
        if (queue_.empty() || ended_ || !upgraded_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        writer_.expires_after(kWriteWait);
        writer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->cut();
        });
        const Outgoing& front = queue_.front();
        if (front.kind == Outgoing::Kind::Close) {
            websocket::close_reason why(front.code);
            why.reason = front.reason.substr(0, 123);
            ws_.async_close(why, [self = this->shared_from_this()](error_code) {
                self->writing_ = false;
                self->writer_.cancel();
                self->cut();
            });
            return;
        }
        ws_.binary(front.kind == Outgoing::Kind::Binary);
        ws_.async_write(net::buffer(*front.data), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->writer_.cancel();
            if (ec) {
                self->writing_ = false;
                return self->cut();
            }
            if (self->ended_) return;
            const std::size_t cost = cost_of(self->queue_.front());
            self->queued_bytes_ -= cost;
            self->account_->give(cost);
            self->queue_.pop_front();
            self->write_next();
        });
    }

    void cut() {
        if (const auto place = std::exchange(in_line_, std::nullopt)) server_->door->leave(from_, *place);
        turn_.give_back();
        closer_.cancel();
        writer_.cancel();
        hello_wait_.cancel();
        retry_.cancel();
        close_socket(beast::get_lowest_layer(ws_).socket());
        beast::get_lowest_layer(ws_).close();
        // finish() comes from the read that the close aborts; before the
        // upgrade there is no read and nothing to tell the hub.
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        queue_.clear();
        held_.clear();
        queued_bytes_ = 0;
        partial_ = crypto::Bytes();
        filled_ = 0;
        if (account_) account_->close();
        if (id_ != 0) server_->closed(id_, from_);
        closer_.cancel();
        writer_.cancel();
        hello_wait_.cancel();
        retry_.cancel();
        close_socket(beast::get_lowest_layer(ws_).socket());
    }

    std::shared_ptr<Server::State> server_;
    WsStream<Tls> ws_;
    // At most the header's limit: the read fails rather than grow it.
    beast::flat_buffer request_buffer_{kRequestHeaderLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    Target target_;
    ConnId id_ = 0;
    const Address from_;
    const Admission admission_;
    // Admitted connections only; shared with the hub, which moves it to the
    // standing the connection earns.
    std::shared_ptr<Account> account_;
    const std::uint64_t accepted_ = steady_ms();
    net::steady_timer closer_;
    net::steady_timer writer_;  // the write in flight's deadline
    net::steady_timer hello_wait_{closer_.get_executor()};
    net::steady_timer retry_{closer_.get_executor()};  // a query past its limits
    std::size_t hello_record_ = 0;  // the first record's size with its header, once known
    Door::Turn turn_;               // the handshake's turn at the door, while held
    std::optional<std::uint64_t> in_line_;  // its place in the door's line, while waiting
    std::function<void()> flight_made_;
    Message waiting_;
    Message in_hub_;  // given to the hub, not yet taken

    crypto::Bytes partial_;  // its size is the buffer's, `filled_` the message's
    std::size_t filled_ = 0;
    std::size_t booked_partial_ = 0;
    std::array<std::uint8_t, 512> scratch_{};
    bool into_partial_ = false;
    bool discarding_ = false;  // the rest of the message being read goes
    bool quiet_ = false;       // no message is taken any more

    std::deque<Outgoing> queue_;
    // Room messages held until the connection is seated (in queued_bytes_
    // too).
    std::deque<Outgoing> held_;
    std::size_t queued_bytes_ = 0;
    bool upgraded_ = false;  // the WebSocket accepted: writes may begin
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

template <bool Tls>
void start(std::shared_ptr<Server::State> server, tcp::socket socket, const Address& from, Admission admission) {
    std::make_shared<Session<Tls>>(std::move(server), std::move(socket), from, admission)->start();
}

}  // namespace relvo_relay::session
