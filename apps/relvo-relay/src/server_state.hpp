// The server's shared state, between the listener (server.cpp) and the
// connections' sessions (session.hpp, one unit for TLS and one for plain
// WebSocket): the hub on its thread, the ledger, and each connection's
// way back into its session.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <utility>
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
    // On the hub's thread: books what the action will hold in the
    // session's queue. False when it can't be booked; the session is then
    // closed for it and the action dropped.
    virtual bool book(const Outgoing& out) = 0;
    // From any thread: queue one outgoing action on the session's strand
    // (booked by `book` first unless it is a close).
    virtual void deliver(Outgoing out) = 0;
    // From any thread: cut the connection.
    virtual void shut() = 0;
    // From the hub's thread: the message given to the hub has been taken
    // (the session reads on), or is past its limits for now (the session
    // gives it again later, reading nothing meanwhile).
    virtual void taken(bool later) = 0;
    // From the hub's thread: the message buffer couldn't grow and the
    // connection isn't a setup channel's first end holding for the other:
    // it is closed for the memory it can't have.
    virtual void overflow_for(Spent spent) = 0;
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
    // From any thread (the hub's among them); never blocks on the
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

// Work waiting by wide network (IPv4 /16, IPv6 /32), taken in turns: the
// oldest of the network that has had the least taken lately, then of the
// one with the least in hand (waiting and in progress together), so that a
// flood from many networks doesn't hold up a device's, whether the flood's
// networks each have several waiting or one at a time; every
// kOldestEvery-th the oldest of all, so that no network waits for ever
// behind lighter ones. A network's work is taken in the order it came.
//
// What a network has had lately is counted in the work taken, not in time:
// each piece taken counts one, and counts half as much kHalfLife pieces
// later. It is forgotten once it has fallen below kForgottenBelow, and
// past kRemembered networks with nothing in hand the least of it first
// (checked every kHalfLife pieces): such a network goes as one that has
// had nothing.
//
// An owner that bounds the work in progress (the door's handshakes) takes
// work with take() and gives its place back with give_back(): a network
// with `per_network` in progress waits in its own line, passed over until
// one of them is given back, and nothing is taken while `in_all` are.
// pop() takes work without counting it in progress (the signature checks
// and the hub's events, whose threads bound what runs). Not thread-safe:
// its owner locks.
template <class Work>
class Turns {
public:
    static constexpr std::uint64_t kOldestEvery = 4;
    static constexpr std::uint64_t kHalfLife = 4'096;
    static constexpr double kForgottenBelow = 0.125;
    static constexpr std::size_t kRemembered = 16'384;
    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
    // The network work from `from` waits in.
    static Address network(const Address& from) noexcept { return network_of(from, kNetworkLevels - 1); }

    Turns() = default;
    Turns(std::size_t per_network, std::size_t in_all) : per_network_(per_network), in_all_(in_all) {}

    // Its arrival, by which drop() finds it.
    std::uint64_t push(const Address& from, Work work) {
        const Address n = network(from);
        Waiting& w = waiting_at(n);
        unlist(n, w);
        w.work.emplace_back(++arrivals_, std::move(work));
        ++waits_;
        list(n, w);
        return arrivals_;
    }
    // The work from `from` that came as `arrival`, taken out of its line
    // unrun; false if it isn't waiting (taken already, or never there).
    bool drop(const Address& from, std::uint64_t arrival) {
        const auto it = waiting_.find(network(from));
        if (it == waiting_.end()) return false;
        Waiting& w = it->second;
        const auto at = std::find_if(w.work.begin(), w.work.end(), [&](const auto& e) { return e.first == arrival; });
        if (at == w.work.end()) return false;
        unlist(it->first, w);
        w.work.erase(at);
        --waits_;
        forget_or_list(it);
        return true;
    }
    // When the lines are full: the newest work of the network with the
    // most waiting, taken out unrun, if that is more than `from`'s network
    // would have with one more; none otherwise.
    std::optional<Work> drop_for(const Address& from) {
        if (by_waiting_.empty()) return std::nullopt;
        const auto heaviest = waiting_.find(by_waiting_.rbegin()->second);
        if (heaviest->first == network(from) || heaviest->second.work.size() <= waiting_from(from) + 1)
            return std::nullopt;
        Waiting& w = heaviest->second;
        unlist(heaviest->first, w);
        Work dropped = std::move(w.work.back().second);
        w.work.pop_back();
        --waits_;
        forget_or_list(heaviest);
        return dropped;
    }
    bool empty() const noexcept { return waiting_.empty() || waits_ == 0; }
    // Work waiting in all, and in the wide network of `from`.
    std::size_t waiting() const noexcept { return waits_; }
    std::size_t waiting_from(const Address& from) const {
        const auto it = waiting_.find(network(from));
        return it == waiting_.end() ? 0 : it->second.work.size();
    }
    std::size_t in_progress() const noexcept { return in_progress_; }
    // The next work, taken out; none if none may be taken.
    std::optional<Work> pop() {
        auto taken = next();
        if (!taken) return std::nullopt;
        return std::move(taken->second);
    }
    // What `from`'s network has had lately (see above); how many networks
    // with nothing in hand are remembered.
    double had_lately(const Address& from) const {
        const Address n = network(from);
        if (const auto w = waiting_.find(n); w != waiting_.end()) return lately(w->second.had);
        const auto r = remembered_.find(n);
        return r == remembered_.end() ? 0 : lately(r->second);
    }
    std::size_t remembered() const noexcept { return remembered_.size(); }
    // The next work and its network, counted in progress until given back;
    // none if none may be taken.
    std::optional<std::pair<Address, Work>> take() {
        if (in_progress_ >= in_all_) return std::nullopt;
        auto taken = next();
        if (!taken) return std::nullopt;
        Waiting& w = waiting_at(taken->first);
        unlist(taken->first, w);
        ++w.held;
        ++in_progress_;
        list(taken->first, w);
        return taken;
    }
    // Work of `network` (as take() gave it) is no longer in progress.
    void give_back(const Address& network) {
        auto it = waiting_.find(network);
        if (it == waiting_.end() || it->second.held == 0) return;
        unlist(network, it->second);
        --it->second.held;
        --in_progress_;
        forget_or_list(it);
    }

private:
    // What a network has had lately, as log2 of it at the start of the
    // count (so that it needn't change as the count goes on and the order
    // of two networks holds); none for a network that has had nothing.
    using Had = double;
    static constexpr Had kNothing = -std::numeric_limits<double>::infinity();
    // Half-lives gone since the start of the count.
    double now() const noexcept { return static_cast<double>(picks_) / static_cast<double>(kHalfLife); }
    double lately(Had had) const noexcept { return had == kNothing ? 0 : std::exp2(had - now()); }
    Had plus_one(Had had) const noexcept { return std::log2(lately(had) + 1) + now(); }

    struct Waiting {
        std::deque<std::pair<std::uint64_t, Work>> work;  // by arrival
        std::size_t held = 0;                             // taken, in progress
        Had had = kNothing;
    };
    std::optional<std::pair<Address, Work>> next() {
        if (by_load_.empty()) return std::nullopt;
        const Address n = ++picks_ % kOldestEvery == 0 ? by_age_.begin()->second : std::get<3>(*by_load_.begin());
        auto it = waiting_.find(n);
        Waiting& w = it->second;
        unlist(n, w);
        std::pair<Address, Work> taken(n, std::move(w.work.front().second));
        w.work.pop_front();
        --waits_;
        w.had = plus_one(w.had);
        forget_or_list(it);
        if (picks_ % kHalfLife == 0) forget_faded();
        return taken;
    }
    // The network's record, made (with what it had lately, if remembered)
    // if need be.
    Waiting& waiting_at(const Address& network) {
        auto [it, made] = waiting_.try_emplace(network);
        if (made) {
            if (const auto r = remembered_.find(network); r != remembered_.end()) {
                it->second.had = r->second;
                remembered_.erase(r);
            }
        }
        return it->second;
    }
    // A network with nothing in hand is no longer in the lines; what it
    // had lately is remembered.
    void forget_or_list(typename std::map<Address, Waiting>::iterator it) {
        if (!it->second.work.empty() || it->second.held != 0) return list(it->first, it->second);
        if (it->second.had != kNothing) remembered_.insert_or_assign(it->first, it->second.had);
        waiting_.erase(it);
    }
    // Once a half-life: forgets what networks with nothing in hand had once
    // it has faded, and the least of it past kRemembered of them. So at
    // most kRemembered and a half-life's networks are remembered.
    void forget_faded() {
        const double faded = std::log2(kForgottenBelow) + now();
        std::erase_if(remembered_, [faded](const auto& r) { return r.second < faded; });
        if (remembered_.size() <= kRemembered) return;
        std::vector<Had> had;
        had.reserve(remembered_.size());
        for (const auto& r : remembered_) had.push_back(r.second);
        const auto cut = had.begin() + static_cast<std::ptrdiff_t>(had.size() - kRemembered);
        std::ranges::nth_element(had, cut);
        const Had least = *cut;
        std::erase_if(remembered_, [least](const auto& r) { return r.second < least; });
    }
    // Listed: with work waiting and room for more in progress.
    bool listed(const Waiting& w) const noexcept { return !w.work.empty() && w.held < per_network_; }
    void unlist(const Address& network, const Waiting& w) {
        by_waiting_.erase({w.work.size(), network});
        if (!listed(w)) return;
        by_load_.erase({w.had, w.work.size() + w.held, w.work.front().first, network});
        by_age_.erase({w.work.front().first, network});
    }
    void list(const Address& network, const Waiting& w) {
        if (!w.work.empty()) by_waiting_.emplace(w.work.size(), network);
        if (!listed(w)) return;
        by_load_.emplace(w.had, w.work.size() + w.held, w.work.front().first, network);
        by_age_.emplace(w.work.front().first, network);
    }
    std::size_t per_network_ = kUnbounded;
    std::size_t in_all_ = kUnbounded;
    std::map<Address, Waiting> waiting_;
    // What networks with nothing in hand had lately.
    std::map<Address, Had> remembered_;
    // Each network that may be taken from: by what it had lately, then by
    // its load (waiting and in progress), then by its oldest's arrival; and
    // by its oldest's arrival alone.
    std::set<std::tuple<Had, std::size_t, std::uint64_t, Address>> by_load_;
    std::set<std::pair<std::uint64_t, Address>> by_age_;
    // Each network with work waiting, by how much.
    std::set<std::pair<std::size_t, Address>> by_waiting_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t picks_ = 0;
    std::size_t waits_ = 0;
    std::size_t in_progress_ = 0;
};

// The door: the TLS handshakes of new connections, taken in turns by wide
// network (Turns). A connection waits in its network's line once its whole
// ClientHello has come; its handshake starts when it has a turn, by the
// rule of Turns, at most kPerNetwork of a network's
// handshakes and kInAll in all in progress. A turn is held by the relay's
// work on a handshake, from its ClientHello to its server's flight, and
// given back when that flight is made (or the handshake ends): a
// handshake that then waits on its client holds no turn, and is cut at
// the connection's deadline as before. So an untouched address waits
// behind at most one turn of each busy network, and a network with more
// than its share waits in its own line, never in front of the others.
//
// Each line is bounded (kLinePerNetwork for a wide network, kLineInAll in
// all): a place is booked before a connection waits in it, and a
// connection that finds none is cut. Unless the door is made to refuse
// (WhenFull::Refuse), lines full in all make room for a lighter network:
// the newest connection of the network with the most waiting is cut
// instead. Thread-safe: every network thread waits here and gives turns
// back.
class Door : public std::enable_shared_from_this<Door> {
public:
    // Handshakes in progress: with four network threads, each a handshake
    // of its own and one more to start while others write their flights.
    static constexpr std::size_t kPerNetwork = 2;
    static constexpr std::size_t kInAll = 8;
    // Places in the lines: more than the connections a wide network may
    // have unproven at once (16 times an address's) and the refusals told
    // at once.
    static constexpr std::size_t kLinePerNetwork = 512;
    static constexpr std::size_t kLineInAll = 8'192;

    // A handshake's turn, given back when it goes (or by give_back).
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& o) noexcept : door_(std::move(o.door_)), network_(o.network_) {}
        Turn& operator=(Turn&& o) noexcept {
            if (this != &o) {
                give_back();
                door_ = std::move(o.door_);
                network_ = o.network_;
            }
            return *this;
        }
        ~Turn() { give_back(); }
        explicit operator bool() const noexcept { return door_ != nullptr; }
        void give_back() {
            if (auto door = std::exchange(door_, nullptr)) door->give_back(network_);
        }

    private:
        friend class Door;
        Turn(std::shared_ptr<Door> door, const Address& network) : door_(std::move(door)), network_(network) {}
        std::shared_ptr<Door> door_;
        Address network_{};
    };
    // Called with the handshake's turn once it has one: on the thread that
    // waited if there was one free at once, else on the thread that gave
    // one back. Called with no turn when its place was given to a lighter
    // network (WhenFull::MakeRoom), on the newcomer's thread: its
    // connection is then to be cut. It should only post what follows.
    using Start = std::move_only_function<void(Turn)>;

    // Whether full lines make room for a lighter network (see wait()).
    enum class WhenFull { Refuse, MakeRoom };

    static std::shared_ptr<Door> make(std::size_t per_network = kPerNetwork, std::size_t in_all = kInAll,
                                      std::size_t line_per_network = kLinePerNetwork,
                                      std::size_t line_in_all = kLineInAll, WhenFull when_full = WhenFull::MakeRoom) {
        return std::shared_ptr<Door>(new Door(per_network, in_all, line_per_network, line_in_all, when_full));
    }

    // A connection from `from` waits for its handshake's turn: its place in
    // line, to leave() by if it goes first; none (and `start` dropped, never
    // called) when its network's line or the lines in all have no place
    // left. With WhenFull::MakeRoom, lines full in all make room for it by
    // taking the place of the newest of the network with the most waiting,
    // if that network would still have more than its own (so that a crowd
    // of networks can't fill the lines against a network new to them): the
    // start of the one whose place it took is called with no turn, and its
    // leave() finds nothing.
    std::optional<std::uint64_t> wait(const Address& from, Start start) {
        std::uint64_t place = 0;
        std::optional<Start> dropped;
        {
            std::lock_guard lock(mu_);
            if (turns_.waiting_from(from) >= line_per_network_) return std::nullopt;
            if (turns_.waiting() >= line_in_all_) {
                if (when_full_ == WhenFull::Refuse) return std::nullopt;
                dropped = turns_.drop_for(from);
                if (!dropped) return std::nullopt;
            }
            place = turns_.push(from, std::move(start));
        }
        if (dropped) (*dropped)(Turn{});
        start_what_may();
        return place;
    }
    // A connection cut while it waited gives its place back at once; its
    // start is dropped, never called.
    void leave(const Address& from, std::uint64_t place) {
        std::lock_guard lock(mu_);
        turns_.drop(from, place);
    }

    std::size_t in_progress() const {
        std::lock_guard lock(mu_);
        return turns_.in_progress();
    }
    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        return turns_.waiting();
    }

private:
    Door(std::size_t per_network, std::size_t in_all, std::size_t line_per_network, std::size_t line_in_all,
         WhenFull when_full)
        : line_per_network_(line_per_network),
          line_in_all_(line_in_all),
          when_full_(when_full),
          turns_(per_network, in_all) {}

    void give_back(const Address& network) {
        {
            std::lock_guard lock(mu_);
            turns_.give_back(network);
        }
        start_what_may();
    }

    // Hands out the turns free, each start called without the lock.
    void start_what_may() {
        for (;;) {
            std::optional<std::pair<Address, Start>> next;
            {
                std::lock_guard lock(mu_);
                next = turns_.take();
            }
            if (!next) return;
            next->second(Turn(shared_from_this(), next->first));
        }
    }

    const std::size_t line_per_network_;
    const std::size_t line_in_all_;
    const WhenFull when_full_;
    mutable std::mutex mu_;
    Turns<Start> turns_;
};

// The hub's own thread. Everything the hub does runs there, one event
// after another: network threads post a connection's opening, messages and
// end and go on with their work (they never wait for the hub); the store's
// writer posts what it takes and what it committed, the sweeper its sweep.
// The relay's own events (the writer's and the sweeper's, a few at most)
// go first whenever one waits; the connections' take turns by wide
// network (Turns), so that a flood's events from many connections don't
// hold up a device's. A connection's events keep their order. Each
// connection has at most one message in the hub's hands (it reads no more
// until the hub has taken it), so what waits here is bounded by the
// connections.
//
// Posting takes no lock: an event is pushed onto a list that the hub's
// thread takes whole before each event it runs, sorting it into its own
// queues there, and the poster wakes the thread only when it sleeps. So
// network threads posting at once never sleep on each other or on the
// hub's thread.
class HubThread {
public:
    // Events run between two calls of `after_events` at most.
    static constexpr std::size_t kEventsBetween = 32;

    HubThread() = default;
    ~HubThread();
    HubThread(const HubThread&) = delete;
    HubThread& operator=(const HubThread&) = delete;

    // `after_events` runs on the thread after every kEventsBetween events,
    // whenever no event waits, and last of all.
    void start(std::function<void()> after_events = {});
    // From any thread; dropped once stopped. The relay's own event, or one
    // of a connection from `from`.
    void post(std::function<void()> event);
    void post(const Address& from, std::function<void()> event);
    // Runs what is posted until now, then ends the thread.
    void stop();
    bool on_thread() const noexcept { return std::this_thread::get_id() == id_.load(); }

private:
    // An event posted and not yet taken by the hub's thread: the relay's
    // own, or a connection's from `from`.
    struct Posted {
        std::function<void()> event;
        Address from{};
        bool own = false;
        Posted* next = nullptr;  // posted before it
    };
    void push(std::unique_ptr<Posted> posted);
    // Wakes the hub's thread if it sleeps.
    void wake();
    // On the hub's thread: what was posted, into its queues in the order
    // posted.
    void take_posted();
    // On the hub's thread: sleeps until something is posted or stopping.
    void sleep();
    bool idle() const noexcept { return own_.empty() && connections_.empty(); }
    void run();
    // The next event, the relay's own first, taken out; none if none
    // waits.
    std::optional<std::function<void()>> next();
    // Posted events, the last first.
    std::atomic<Posted*> posted_{nullptr};
    // 1 while the hub's thread sleeps or is about to; whoever sets it back
    // to 0 wakes it.
    std::atomic<std::uint32_t> sleeping_{0};
    std::atomic<bool> stopping_{false};
    // Posts under way: once stopping, the thread ends only after those
    // that began before it are in its queues.
    std::atomic<std::size_t> posting_{0};
    // The hub's thread's own.
    std::deque<std::function<void()>> own_;
    Turns<std::function<void()>> connections_;
    std::function<void()> after_events_;
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
};

// What the hub has for the sessions' strands, gathered on the hub's thread
// and handed to the network threads a batch at a time (after the hub's
// events, see HubThread), through a strand of its own so that batches keep
// their order. Posting each action by itself woke a network thread for
// each, and under a flood that was most of what the hub's thread did; a
// batch wakes one at most, and the network threads share its actions out
// among themselves.
class Outbox {
public:
    explicit Outbox(net::io_context& io) : strand_(net::make_strand(io)) {}
    // On the hub's thread.
    void add(const net::any_io_executor& to, std::move_only_function<void()> action) {
        waiting_.emplace_back(to, std::move(action));
    }
    // On the hub's thread: hands over what was added.
    void hand_over();

private:
    net::strand<net::io_context::executor_type> strand_;
    std::vector<std::pair<net::any_io_executor, std::move_only_function<void()>>> waiting_;
};

// The signature checks, on threads of their own (off the hub's thread and
// the network threads), the networks taking turns (Turns). What waits is
// bounded by the connections: each has at most one message in the hub's
// hands.
class Checks {
public:
    explicit Checks(std::size_t threads);
    ~Checks() { join(); }
    Checks(const Checks&) = delete;
    Checks& operator=(const Checks&) = delete;

    // From any thread: a check for a connection from `from`.
    void post(const Address& from, std::move_only_function<void()> check);
    // Runs what is posted until now, then ends the threads.
    void join();

    // The next check to run, if any, taken out of the queue: on the
    // threads, under the lock; or with no threads (tests).
    std::optional<std::move_only_function<void()>> next();

private:
    void run();
    std::mutex mu_;
    std::condition_variable ready_;
    Turns<std::move_only_function<void()>> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(net::io_context& io, const ServerOptions& options);

    net::io_context& io;
    // Signature checks, off the hub's thread and off the network threads.
    std::unique_ptr<Checks> checks;
    ssl::context tls;
    bool plain;
    std::unique_ptr<AnswerLog> answers;  // with --log-answers
    const Limits limits;
    std::shared_ptr<Ledger> ledger;
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0;
    // Which refused connections are told so (not admitted, so not booked).
    Refusals refusals;
    // While more than kCrowded connections wait to be let in (at the entry
    // or in the listener's queue), refused connections cut without a word
    // are first held, unread, for a second or so (the sweeper cuts them),
    // at most kHeldAtOnce at a time: cut at once, a flood that opens again
    // as soon as it is cut keeps the lines full, and the relay's time goes
    // to letting it in again and again. With few waiting, cutting at once
    // costs nobody anything.
    static constexpr std::size_t kCrowded = 32;
    static constexpr std::size_t kHeldAtOnce = 4'096;
    std::vector<int> listeners;  // the acceptors' descriptors, as they were opened
    std::mutex held_mu;
    std::deque<std::pair<std::uint64_t, tcp::socket>> held;  // until when (steady ms), oldest first
    std::atomic<ConnId> next{1};
    // The way in, a door of its own before the handshakes': a connection
    // taken from a listener waits here, classed by its wide network and
    // nothing more, until it is let in (admitted or refused, its session
    // made), in turns by network. Taking connections from the listener's
    // queue is cheap; letting one in is not, and done in the order they
    // came, a thousand new connections of a crowd made a new device wait
    // behind all of them. At most kLettingInAll are being let in at once
    // (each a handler of its own among the network threads' others, so
    // established connections never queue behind a crowd's arrivals).
    static constexpr std::size_t kLettingInPerNetwork = 2;
    static constexpr std::size_t kLettingInAll = 8;
    // The lines hold what a listener's queue holds on most systems, a
    // network's a quarter of it: each waiting connection holds a
    // descriptor, and more of one network's than that are far past its
    // share of unproven connections. A connection that finds no place in
    // its network's line is cut at once; lines full in all make room for
    // it from the network with the most waiting (Door::WhenFull).
    static constexpr std::size_t kEntryLinePerNetwork = 1'024;
    static constexpr std::size_t kEntryLineInAll = 4'096;
    std::shared_ptr<Door> entry =
        Door::make(kLettingInPerNetwork, kLettingInAll, kEntryLinePerNetwork, kEntryLineInAll);
    // Set as the relay stops: nobody waiting at the entry is let in.
    std::atomic<bool> closing{false};
    // The TLS handshakes' turns; lines full in all make room for a lighter
    // network, as the entry's do.
    std::shared_ptr<Door> door = Door::make();

    // Only on the hub's thread: the hub, the sessions it sends to, and
    // whether the server was stopped.
    HubThread hub_thread;
    Outbox outbox{io};
    Hub hub;
    std::unordered_map<ConnId, std::weak_ptr<SessionBase>> sessions;
    bool stopped = false;

    net::steady_timer sweeper;
    // The store's writer: a thread of its own that commits what the hub
    // queued, off the hub's thread (see write_out).
    std::mutex write_mu;
    std::condition_variable write_wake;
    bool write_due = false;
    bool write_stop = false;
    std::thread writer;
    // On the sweeper's timer: what the ledger held at the last sweep, the
    // most it held since the last trim, and when it last rose.
    std::size_t load_last = 0;
    std::size_t load_high = 0;
    std::chrono::steady_clock::time_point load_rose{};
    std::chrono::steady_clock::time_point last_trim{};

    // From a network thread: the connection's id at once; the hub hears of
    // it in an event.
    ConnId add(std::weak_ptr<SessionBase> session, const Target& target, const Address& from,
               std::uint64_t accepted, std::shared_ptr<Account> account);
    // A connection's message buffer couldn't grow (`spent`): a setup
    // channel's first end holding for the other is refused as a full
    // holding, any other connection closed for the memory.
    void overflowed(ConnId id, const Address& from, std::weak_ptr<SessionBase> session, Spent spent);
    // A connection's binary message, given to the hub; the session hears
    // by `taken` once the hub has taken it. Its signatures are checked on
    // the checks' pool between the hub's begin and finish.
    // The session is held meanwhile: it has no read of its own in flight.
    void binary(ConnId id, const Address& from, std::shared_ptr<SessionBase> session, Message m);
    void closed(ConnId id, const Address& from);
    void sweep();
    void hold(tcp::socket socket, std::uint64_t now);
    // Cuts the held connections whose time is up (all with `all`).
    void let_go_held(std::uint64_t now, bool all = false);
    void trim();
    // On the hub's thread: wakes the writer if the hub has queued writes.
    void wake_writer();
    // The writer's loop, until stop_writer(): takes what is queued (on the
    // hub's thread), commits it in one transaction (on its own), then gives
    // the hub what it came to (on the hub's thread again, in slices, so
    // that connections' messages go on between them). What is queued
    // meanwhile goes in the next commit.
    void write_out();
    void stop_writer();
    // On the hub's thread, so that the actions of one message reach each
    // session's strand before those of the sender's next message.
    void dispatch(std::vector<Outgoing> outs);
    // An action for a session's strand: through the outbox on the hub's
    // thread (so that it keeps its place among the hub's), posted at once
    // from any other.
    template <class Action>
    void to_session(const net::any_io_executor& strand, Action action) {
        if (hub_thread.on_thread()) outbox.add(strand, std::move(action));
        else net::post(strand, std::move(action));
    }

    void accept(std::size_t index);
    // A connection taken from listener `listener` waits at the entry.
    void enter(tcp::socket socket, std::size_t listener, const Address& from);
    // Its turn at the entry: admitted or refused, its session made.
    void launch(tcp::socket socket, std::size_t listener, const Address& from);
    bool crowded(std::size_t listener) const;

private:
    // On the hub's thread: a message's check is done or none was needed.
    void step(ConnId id, const Address& from, std::shared_ptr<SessionBase> session, Message m, std::uint64_t now,
              Hub::Step step, std::uint8_t side_band);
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
