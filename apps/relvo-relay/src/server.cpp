#include "relvo_relay/server.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include "relvo_relay/tls_hello.hpp"
#include "server_state.hpp"

namespace relvo_relay {

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Once what the relay holds has fallen below its high-water mark and has
// not risen for a few seconds, the allocator is asked to give its free
// pages back: after a flood the process shrinks back rather than keeping
// its high-water mark. Not while the load still moves: each trim hands
// pages back that the next connections fault in again, and flushes every
// thread's mappings meanwhile.
constexpr auto kTrimQuiet = std::chrono::seconds(3);

// The log's line for a side-band query of kind `kind` answered by `o`.
std::string answer_line(std::uint8_t kind, const Outgoing& o) {
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02X", kind);
    return "relvo-relay: side-band " + std::string(shown) + " answered " + std::string(o.data->begin(), o.data->end()) +
           "\n";
}

}  // namespace

void fix_socket_buffers(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(kSocketSendBuffer)), ignored);
    socket.set_option(net::socket_base::receive_buffer_size(static_cast<int>(kSocketReceiveBuffer)), ignored);
}

void close_socket(tcp::socket& socket) {
    error_code ignored;
    int unsent = 0;
    if (socket.is_open() && ::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
        socket.set_option(net::socket_base::linger(true, 0), ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket.close(ignored);
}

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

void HubThread::start(std::function<void()> after_events) {
    after_events_ = std::move(after_events);
    thread_ = std::thread([this] { run(); });
    id_.store(thread_.get_id());
}

HubThread::~HubThread() {
    stop();
    // What was posted and never run (no thread, or posted as it stopped).
    for (Posted* p = posted_.exchange(nullptr); p != nullptr;) delete std::exchange(p, p->next);
}

void HubThread::push(std::unique_ptr<Posted> posted) {
    Posted* p = posted.release();
    p->next = posted_.load();
    while (!posted_.compare_exchange_weak(p->next, p)) {
    }
}

void HubThread::wake() {
    if (sleeping_.load() == 1 && sleeping_.exchange(0) == 1) sleeping_.notify_one();
}

void HubThread::post(std::function<void()> event) {
    posting_.fetch_add(1);
    if (!stopping_.load()) {
        push(std::make_unique<Posted>(Posted{std::move(event), {}, true}));
        wake();
    }
    posting_.fetch_sub(1);
}

void HubThread::post(const Address& from, std::function<void()> event) {
    posting_.fetch_add(1);
    if (!stopping_.load()) {
        push(std::make_unique<Posted>(Posted{std::move(event), from, false}));
        wake();
    }
    posting_.fetch_sub(1);
}

void HubThread::stop() {
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
}

void HubThread::take_posted() {
    Posted* last = posted_.exchange(nullptr);
    if (last == nullptr) return;
    // The list runs from the last posted; the queues take the first first.
    Posted* first = nullptr;
    while (last != nullptr) first = std::exchange(last, std::exchange(last->next, first));
    while (first != nullptr) {
        std::unique_ptr<Posted> p(std::exchange(first, first->next));
        if (p->own) own_.push_back(std::move(p->event));
        else connections_.push(p->from, std::move(p->event));
    }
}

// A post stores its event, then reads whether the thread sleeps; the thread
// says it sleeps, then reads whether anything was posted: one of the two
// sees the other, so no post is left asleep.
void HubThread::sleep() {
    sleeping_.store(1);
    if (posted_.load() == nullptr && !stopping_.load()) sleeping_.wait(1);
    sleeping_.store(0);
}

std::optional<std::function<void()>> HubThread::next() {
    if (own_.empty()) return connections_.pop();
    auto event = std::move(own_.front());
    own_.pop_front();
    return event;
}

void HubThread::run() {
    id_.store(std::this_thread::get_id());
    const auto after = [this] {
        if (after_events_) after_events_();
    };
    std::size_t since = 0;  // events run since `after` last ran
    for (;;) {
        take_posted();
        if (since > 0 && (since >= kEventsBetween || idle())) {
            after();
            since = 0;
            take_posted();
        }
        if (idle()) {
            if (!stopping_.load()) {
                sleep();
                continue;
            }
            // Stopping: what was posted before it still runs.
            while (posting_.load() != 0) std::this_thread::yield();
            take_posted();
            if (idle()) break;
            continue;
        }
        (*next())();
        ++since;
    }
    if (since > 0) after();
}

void Outbox::hand_over() {
    if (waiting_.empty()) return;
    net::post(strand_, [batch = std::move(waiting_)]() mutable {
        // On a network thread: each action onto its session's strand, in
        // order; deferred, so that they wake no thread from here.
        for (auto& [to, action] : batch) net::defer(to, std::move(action));
    });
    waiting_.clear();
}

Server::State::State(net::io_context& io, const ServerOptions& options)
    : io(io),
      checks(std::make_unique<Checks>(2)),
      tls(ssl::context::tls_server),
      plain(options.plain),
      answers(options.log_answers ? std::make_unique<AnswerLog>() : nullptr),
      limits(options.limits),
      ledger(std::make_shared<Ledger>(options.limits)),
      refusals(refusals_told_at_once(options.limits)),
      hub(options.limits, ledger, options.wake_refusals, options.store),
      sweeper(io) {
    hub.writes_off();
}

void Server::State::wake_writer() {
    if (!hub.writes_queued()) return;
    {
        std::lock_guard lock(write_mu);
        write_due = true;
    }
    write_wake.notify_one();
}

void Server::State::write_out() {
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(write_mu);
            write_wake.wait(lock, [&] { return write_due || write_stop; });
            write_due = false;
            last = write_stop;
        }
        std::promise<std::vector<Write>> taken;
        auto writes_future = taken.get_future();
        // The last take before a stop writes every group's use.
        hub_thread.post([this, &taken, last] {
            taken.set_value(last ? hub.take_last_writes(steady_ms(), unix_now()) : hub.take_writes());
        });
        // Posted before the hub thread ends: answered, or the writer was
        // stopped with nothing to take.
        std::vector<Write> writes = writes_future.get();
        if (!writes.empty()) {
            const bool held = hub.store()->commit(writes);
            // What it came to is applied on the hub's thread a slice at a
            // time, other events running between slices. The writer waits
            // for each slice, so that no batch is taken before the last
            // one's answers are out. The answers that waited for the commit
            // are logged as any side-band answer is.
            std::promise<bool> given;
            auto more_future = given.get_future();
            hub_thread.post([this, &given, &writes, held] {
                hub.give_written(std::move(writes), held);
                given.set_value(hub.more_written());
            });
            for (bool more = more_future.get(); more;) {
                std::promise<bool> stepped;
                auto stepped_future = stepped.get_future();
                hub_thread.post([this, &stepped] {
                    std::vector<Outgoing> outs = hub.written_step();
                    if (answers) {
                        for (const Outgoing& o : outs)
                            if (o.kind == Outgoing::Kind::Text && o.side_band != 0 && o.data)
                                answers->add(answer_line(o.side_band, o));
                    }
                    dispatch(std::move(outs));
                    stepped.set_value(hub.more_written());
                });
                more = stepped_future.get();
            }
        }
        if (last) return;
    }
}

void Server::State::stop_writer() {
    {
        std::lock_guard lock(write_mu);
        write_stop = true;
    }
    write_wake.notify_one();
    if (writer.joinable()) writer.join();
}

ConnId Server::State::add(std::weak_ptr<SessionBase> session, const Target& target, const Address& from,
                          std::uint64_t accepted, std::shared_ptr<Account> account) {
    const ConnId id = next++;
    hub_thread.post(from, [this, id, session = std::move(session), target, from, accepted,
                     account = std::move(account)]() mutable {
        if (stopped) {
            if (auto s = session.lock()) s->shut();
            return;
        }
        sessions.emplace(id, std::move(session));
        dispatch(hub.open(id, target, from, accepted, std::move(account)));
    });
    return id;
}

void Server::State::overflowed(ConnId id, const Address& from, std::weak_ptr<SessionBase> session, Spent spent) {
    hub_thread.post(from, [this, id, session = std::move(session), spent] {
        if (hub.holding(id)) return dispatch(hub.refuse_held(id));
        if (auto s = session.lock()) s->overflow_for(spent);
    });
}

void Server::State::sweep() {
    sweeper.expires_after(kSweepEvery);
    sweeper.async_wait([self = shared_from_this()](error_code ec) {
        if (ec) return;
        self->hub_thread.post([s = self.get()] {
            if (s->stopped) return;
            s->dispatch(s->hub.sweep(steady_ms(), unix_now()));
            s->wake_writer();
        });
        self->let_go_held(steady_ms());
        self->trim();
        self->sweep();
    });
}

// On the sweeper's timer only.
void Server::State::trim() {
    const std::size_t load = ledger->all();
    const auto now = std::chrono::steady_clock::now();
    if (load > load_last) load_rose = now;
    load_last = load;
    load_high = std::max(load_high, load);
    if (load_high <= load || now - load_rose < kTrimQuiet || now - last_trim < kTrimQuiet) return;
    malloc_trim(0);
    load_high = load;
    last_trim = now;
}

void Server::State::binary(ConnId id, const Address& from, std::shared_ptr<SessionBase> session, Message m) {
    hub_thread.post(from, [this, id, from, session = std::move(session), m = std::move(m)]() mutable {
        const std::uint64_t now = unix_now();
        // A side-band query (FF and its kind) is answered by one text to
        // its sender, which is logged.
        const std::uint8_t side_band = m && m->size() >= 2 && (*m)[0] == 0xFF ? (*m)[1] : 0;
        Hub::Step first = hub.begin(id, m, now);
        if (first.later) return session->taken(true);
        step(id, from, std::move(session), std::move(m), now, std::move(first), side_band);
    });
}

void Server::State::step(ConnId id, const Address& from, std::shared_ptr<SessionBase> session, Message m,
                         std::uint64_t now, Hub::Step step, std::uint8_t side_band) {
    if (answers && side_band != 0) {
        for (const Outgoing& o : step.out)
            if (o.to == id && o.kind == Outgoing::Kind::Text && o.data) answers->add(answer_line(side_band, o));
    }
    dispatch(std::move(step.out));
    wake_writer();
    if (!step.check) return session->taken(false);
    checks->post(from, [this, id, from, session = std::move(session), m = std::move(m), now,
                        check = std::move(*step.check), side_band]() mutable {
        check.run();
        hub_thread.post(from, [this, id, from, session = std::move(session), m = std::move(m), now,
                         check = std::move(check), side_band]() mutable {
            Hub::Step next = hub.finish(id, m, now, check);
            this->step(id, from, std::move(session), std::move(m), now, std::move(next), side_band);
        });
    });
}

Checks::Checks(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

void Checks::post(const Address& from, std::move_only_function<void()> check) {
    {
        std::lock_guard lock(mu_);
        waiting_.push(from, std::move(check));
    }
    ready_.notify_one();
}

std::optional<std::move_only_function<void()>> Checks::next() { return waiting_.pop(); }

void Checks::run() {
    for (;;) {
        std::optional<std::move_only_function<void()>> check;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            check = next();
            if (!check) return;
        }
        (*check)();
    }
}

void Checks::join() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

AnswerLog::AnswerLog() {
    std::thread([shared = shared_] { write_out(shared); }).detach();
}

void AnswerLog::add(std::string line) {
    {
        std::lock_guard lock(shared_->mu);
        const auto now = std::chrono::steady_clock::now();
        if (now - shared_->second >= std::chrono::seconds(1)) {
            shared_->second = now;
            shared_->this_second = 0;
        }
        if (shared_->this_second >= kLinesPerSecond || shared_->lines.size() >= kQueued) {
            ++shared_->dropped;
            return;
        }
        ++shared_->this_second;
        shared_->lines.push_back(std::move(line));
    }
    shared_->ready.notify_one();
}

void AnswerLog::write_out(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        std::string line;
        std::size_t dropped = 0;
        {
            std::unique_lock lock(shared->mu);
            shared->ready.wait(lock, [&] { return !shared->lines.empty(); });
            line = std::move(shared->lines.front());
            shared->lines.pop_front();
            dropped = std::exchange(shared->dropped, 0);
        }
        // Straight to the descriptor, past stdio and its lock: at exit this
        // thread may still be blocked here.
        if (dropped > 0) line = "relvo-relay: " + std::to_string(dropped) + " side-band answers not logged\n" + line;
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

void Server::State::closed(ConnId id, const Address& from) {
    const std::uint64_t at = steady_ms();
    hub_thread.post(from, [this, id, at] {
        sessions.erase(id);
        dispatch(hub.closed(id, at));
    });
}

void Server::State::dispatch(std::vector<Outgoing> outs) {
    for (Outgoing& o : outs) {
        auto it = sessions.find(o.to);
        if (it == sessions.end()) continue;
        auto s = it->second.lock();
        if (!s) continue;
        if (o.kind != Outgoing::Kind::Close && !s->book(o)) continue;
        s->deliver(std::move(o));
    }
}

namespace {

Address address_of(const tcp::endpoint& peer) {
    const auto remote = peer.address();
    if (remote.is_v4()) return ipv4_address(remote.to_v4().to_bytes());
    return ipv6_address(remote.to_v6().to_bytes());
}

Address address_of(const tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return {};
    return address_of(peer);
}

}  // namespace

namespace {

constexpr std::uint64_t kHeldMs = 1'000;
// The most connections taken from a listener's queue in one turn.
constexpr std::size_t kAcceptedAtOnce = 1'024;

void cut_now(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace

namespace {

// A connection taken from a listener and not let in yet: cut without
// lingering if it goes unserved (its line full, or the relay stopping).
struct Entering {
    explicit Entering(tcp::socket s) : socket(std::move(s)) {}
    Entering(Entering&&) = default;
    Entering& operator=(Entering&&) = delete;
    ~Entering() {
        if (socket.is_open()) cut_now(socket);
    }
    tcp::socket socket;
};

}  // namespace

void Server::State::enter(tcp::socket socket, std::size_t listener, const Address& from) {
    // Handed its turn with the entry's lock released; the letting in is a
    // handler of its own, the turn given back as it ends.
    entry->wait(from, [weak = weak_from_this(), in = Entering(std::move(socket)), listener,
                       from](Door::Turn turn) mutable {
        // No turn: its place went to a lighter network; `in` cuts it.
        const auto self = weak.lock();
        if (!self || !turn) return;
        net::post(self->io, [self, in = std::move(in), listener, from, turn = std::move(turn)]() mutable {
            if (self->closing.load()) return;
            self->launch(std::move(in.socket), listener, from);
        });
    });
}

void Server::State::launch(tcp::socket socket, std::size_t listener, const Address& from) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    fix_socket_buffers(socket);
    Admission admission;
    const auto admitted = ledger->admit(from);
    if (admitted.spent == Spent::Nothing) {
        admission.admitted = true;
    } else {
        if (admitted.by_memory) admission.reason = memory_reason(admitted.spent);
        else if (admitted.by_unproven) admission.reason = admitted.by_network ? kUnprovenFromNetwork : kUnprovenFromAddress;
        else if (admitted.spent == Spent::All) admission.reason = kConnectionsInAll;
        else admission.reason = kConnectionsFromAddress;
        if (const std::uint64_t now = steady_ms(); !refusals.tell(from, now)) {
            if (crowded(listener)) return hold(std::move(socket), now);
            return cut_now(socket);
        }
    }
#ifdef BREVANT_TEST_PLAIN_RELAY
    if (plain) {
        start_plain_session(shared_from_this(), std::move(socket), from, admission);
        return;
    }
#endif
    start_tls_session(shared_from_this(), std::move(socket), from, admission);
}

// The connections waiting to be let in: those at the entry and those
// still in the listener's queue, together (while a turn of accepting
// moves them from one to the other). A listening socket's TCP_INFO gives
// its queue as its unacknowledged count.
bool Server::State::crowded(std::size_t listener) const {
    std::size_t queued = 0;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (listener < listeners.size() &&
        ::getsockopt(listeners[listener], IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
        queued = info.tcpi_unacked;
    }
    return entry->waiting() + queued > kCrowded;
}

void Server::State::hold(tcp::socket socket, std::uint64_t now) {
    std::unique_lock lock(held_mu);
    if (held.size() >= kHeldAtOnce) {
        lock.unlock();
        return cut_now(socket);
    }
    held.emplace_back(now + kHeldMs, std::move(socket));
}

void Server::State::let_go_held(std::uint64_t now, bool all) {
    std::vector<tcp::socket> done;
    {
        std::lock_guard lock(held_mu);
        while (!held.empty() && (all || held.front().first <= now)) {
            done.push_back(std::move(held.front().second));
            held.pop_front();
        }
    }
    for (auto& socket : done) cut_now(socket);
}

// Accepting takes its turn on the network threads beside the handshakes,
// and each turn takes everything waiting in the listener's queue (up to
// kAcceptedAtOnce) into the entry's lines, by network: it only learns
// where each came from, so the queue empties at once, and each connection
// is let in (and its handshake waits at the door) in its network's turn,
// not in the listener's queue behind everyone's. (A listener on a thread
// of its own admitted a flood that comes back at once faster than the
// network threads took their handshakes, and the ledger then made them
// make way for each other, and for a new device, before any of them was
// through.)
void Server::State::accept(std::size_t index) {
    acceptors[index].async_accept(
        net::make_strand(io), [self = shared_from_this(), index](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !self->acceptors[index].is_open()) return;
            if (!ec) {
                const Address first = address_of(socket);
                self->enter(std::move(socket), index, first);
                for (std::size_t n = 1; n < kAcceptedAtOnce; ++n) {
                    tcp::socket next(net::make_strand(self->io));
                    tcp::endpoint peer;
                    error_code more;
                    self->acceptors[index].accept(next, peer, more);
                    if (more) break;
                    self->enter(std::move(next), index, address_of(peer));
                }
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
#ifndef BREVANT_TEST_PLAIN_RELAY
    if (options.plain) return std::unexpected("plain ws:// is served only by a debugging build");
#endif
    auto state = std::make_shared<State>(io, options);
    if (!options.plain) {
        error_code ec;
        state->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        // TLS 1.3 alone: every client of the relay is the project's own and
        // speaks it, and TLS 1.3 has no renegotiation, so no hello ever
        // comes after the first (whose record the relay looks at first).
        SSL_CTX_set_min_proto_version(state->tls.native_handle(), TLS1_3_VERSION);
        // An idle connection gives its record buffers back.
        SSL_CTX_set_mode(state->tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Nor does the relay keep sessions for resumption: a flood of
        // handshakes would leave them behind.
        SSL_CTX_set_session_cache_mode(state->tls.native_handle(), SSL_SESS_CACHE_OFF);
        check_client_hellos(state->tls.native_handle());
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
            tcp::acceptor a(state->io);
            const tcp::endpoint ep(address, port);
            error_code ec;
            a.open(ep.protocol(), ec);
            if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
            // Accepted sockets take the listener's receive buffer, and with
            // it the window they offer from the first.
            if (!ec) a.set_option(net::socket_base::receive_buffer_size(static_cast<int>(kSocketReceiveBuffer)), ec);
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
            // Its queue is taken until empty (see accept): a synchronous
            // accept then says so rather than wait.
            if (!ec) a.non_blocking(true, ec);
            if (ec) {
                last_error = "couldn't listen on " + address.to_string() + ": " + ec.message();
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
    for (auto& a : state->acceptors) state->listeners.push_back(a.native_handle());
    state->hub_thread.start([s = state.get()] { s->outbox.hand_over(); });
    for (std::size_t i = 0; i < state->acceptors.size(); ++i) state->accept(i);
    state->writer = std::thread([s = state.get()] { s->write_out(); });
    state->sweep();
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

// What is queued is committed before the writer ends, and the hub takes
// what was posted to it before its thread ends.
Server::~Server() {
    state_->stop_writer();
    state_->hub_thread.stop();
    state_->checks->join();
}

std::uint16_t Server::port() const noexcept { return state_->port; }

void Server::stop() {
    state_->closing.store(true);
    net::post(state_->io, [state = state_] {
        for (auto& a : state->acceptors) {
            error_code ignored;
            a.close(ignored);
        }
    });
    net::post(state_->io, [state = state_] {
        state->sweeper.cancel();
        state->let_go_held(0, true);
    });
    state_->hub_thread.post([s = state_.get()] {
        s->stopped = true;
        for (auto& [id, weak] : s->sessions) {
            if (auto session = weak.lock()) session->shut();
        }
    });
}

}  // namespace relvo_relay
