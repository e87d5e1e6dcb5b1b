// Honest traffic beside a flood, for the relay's load tests and its
// benchmark: the things a person's devices do that a flood must not
// stall, each timed, sampled in turn every few seconds on a thread of its
// own:
// - the fresh exchange: a new group founds its room (signer authentication
//   and room initialisation, answered "OK:room made"), then a requester
//   with a fresh token comes in and its 1 KiB request is answered by the
//   signer;
// - the new request: a new requester with a fresh token comes into a room
//   kept since the start and has its 1 KiB request answered by the room's
//   signer;
// - the kept pair: WellBehaved's exchange (load.hpp), a requester and a
//   signer in a room since the start;
// - an untouched address's TLS setup: TCP connect and TLS handshake from an
//   address (in a /16) no other client uses.
// Besides, the source addresses floods take: IPv4 from distinct 127.x.y.z
// addresses (all of 127/8 is local on lo), and IPv6 from many /64s of one
// /48, or 256 IPv4 /16s of 10/8, which need a network of the test's own
// (OwnNetwork) where they are routed to lo. Needs what load.hpp needs.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/load.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace relvo_relay_testing {

using Millis = std::chrono::milliseconds;
inline constexpr std::string_view kRoomMadeText = "OK:room made";

// The times of one kind of honest exchange, in the order taken; none for
// one that wasn't served.
struct Timings {
    std::vector<std::optional<Millis>> taken;

    std::size_t served() const {
        return static_cast<std::size_t>(std::ranges::count_if(taken, [](const auto& t) { return t.has_value(); }));
    }
    bool all_served() const { return !taken.empty() && served() == taken.size(); }
    // Of those served; none when none was.
    std::optional<Millis> median() const {
        std::vector<Millis> s = sorted();
        if (s.empty()) return std::nullopt;
        return s[s.size() / 2];
    }
    std::optional<Millis> slowest() const {
        std::vector<Millis> s = sorted();
        if (s.empty()) return std::nullopt;
        return s.back();
    }
    // "median 130 ms, slowest 480 ms, 3 of 3 served (130 480 95)": the
    // samples in the order taken, "-" for one not served.
    std::string describe() const {
        const auto ms = [](const std::optional<Millis>& t) {
            return t ? std::to_string(t->count()) + " ms" : std::string("-");
        };
        std::string each;
        for (const auto& t : taken) each += (each.empty() ? "" : " ") + (t ? std::to_string(t->count()) : "-");
        return "median " + ms(median()) + ", slowest " + ms(slowest()) + ", " + std::to_string(served()) + " of " +
               std::to_string(taken.size()) + " served (" + each + ")";
    }

private:
    std::vector<Millis> sorted() const {
        std::vector<Millis> s;
        for (const auto& t : taken)
            if (t) s.push_back(*t);
        std::ranges::sort(s);
        return s;
    }
};

struct HonestFigures {
    Timings fresh, request, kept, tls;
    bool all_served() const {
        return fresh.all_served() && request.all_served() && kept.all_served() && tls.all_served();
    }
    std::string describe() const {
        return "fresh exchange " + fresh.describe() + "; new request " + request.describe() + "; kept pair " +
               kept.describe() + "; TLS setup " + tls.describe();
    }
};

// An untouched address's TLS setup: the TCP connection from `from` and the
// TLS handshake with the relay, timed from the connect on; none when it
// failed or took longer than `within`.
inline std::optional<std::chrono::milliseconds> tls_setup(boost::asio::ssl::context& tls, std::uint16_t port,
                                                          const std::string& from,
                                                          std::chrono::milliseconds within = std::chrono::seconds(20)) {
    namespace net = boost::asio;
    net::io_context io;
    net::ssl::stream<net::ip::tcp::socket> stream(io, tls);
    const auto address = net::ip::make_address(from);
    boost::system::error_code ec;
    auto& sock = stream.next_layer();
    sock.open(address.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), ec);
    if (!ec) sock.bind({address, 0}, ec);
    if (ec) return std::nullopt;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_mode(net::ssl::verify_peer);
    stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
    const net::ip::tcp::endpoint to(address.is_v4() ? net::ip::make_address("127.0.0.1") : net::ip::make_address("::1"),
                                    port);
    const auto began = std::chrono::steady_clock::now();
    bool done = false, ok = false;
    sock.async_connect(to, [&](boost::system::error_code e) {
        if (e) {
            done = true;
            return;
        }
        stream.async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code h) {
            done = true;
            ok = !h;
        });
    });
    io.run_for(within);
    if (!done || !ok) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

// Where the n-th fresh exchange's group is founded from: a /16 of its own
// for each of the first hundred (127.100/16 to 127.199/16), so that honest
// founders share no network with each other or with the floods below.
inline std::string honest_founder(int n) {
    return "127." + std::to_string(100 + n % 100) + "." + std::to_string(n / 100 % 250) + ".1";
}

// Flood source addresses. The n-th of many IPv4 /16s (127.10/16 to
// 127.89/16, then again in the next /24 of each); the n-th address of one
// IPv4 /24 (127.5.NET.n+1, n < 254); the n-th /64 of the IPv6 /48 that
// OwnNetwork routes to lo (fd00:0:0:n::1, n < 65536), or its k-th address
// there.
inline std::string v4_in_own_16(int n) {
    return "127." + std::to_string(10 + n % 80) + "." + std::to_string(n / 80 % 250) + ".1";
}
inline std::string v4_in_one_24(int n, int net = 0) {
    return "127.5." + std::to_string(net) + "." + std::to_string(n % 254 + 1);
}
inline constexpr std::string_view kFloodV6Network = "fd00::/48";
// In a network of the test's own (OwnNetwork), IPv4 10/8 is local too: the
// k-th address (k < 254) of the n-th of its 256 /16s, 10.n.0.k+1.
inline constexpr std::string_view kFloodV4Network = "10.0.0.0/8";
inline std::string v4_in_ten(int n, int k = 0) {
    return "10." + std::to_string(n % 256) + ".0." + std::to_string(k % 254 + 1);
}
inline std::string v6_in_own_64(int n, int k = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "fd00:0:0:%x::%x", static_cast<unsigned>(n & 0xffff), static_cast<unsigned>(k));
    return text;
}

// A network namespace of the test's own, for as long as the object lives:
// the calling thread (and the threads and processes it starts from then
// on) enters it, with lo up (so 127/8 and ::1 are there), kFloodV6Network
// and kFloodV4Network routed to lo and non-local binds allowed, so that a client may take any
// address of it as its source. Needs root, or a user namespace (only from
// a process with one thread); `error()` says why it couldn't be made, and
// the test then skips with that reason. Start the relay after entering,
// and end it and every client thread before the object goes: the thread
// then goes back to the network it came from.
class OwnNetwork {
public:
    OwnNetwork() {
        const int before = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (before < 0) {
            error_ = "can't keep the way back to this network: " + std::string(std::strerror(errno));
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            const int first = errno;
            if (!enter_as_user()) {
                error_ = "can't make a network namespace: " + std::string(std::strerror(first)) +
                         " (as root), " + std::string(std::strerror(errno)) + " (in a user namespace)";
                ::close(before);
                return;
            }
        }
        back_ = before;
        if (const std::string e = set_up(); !e.empty()) error_ = e;
    }
    ~OwnNetwork() {
        if (back_ < 0) return;
        ::setns(back_, CLONE_NEWNET);
        ::close(back_);
    }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    bool ready() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }

private:
    static bool enter_as_user() {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        return true;
    }

    static std::string set_up() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return "no socket in the new network: " + std::string(std::strerror(errno));
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        if (up) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
            up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        }
        const int e = errno;
        ::close(s);
        if (!up) return "can't bring lo up: " + std::string(std::strerror(e));
        const Ran route = run({"/usr/sbin/ip", "-6", "route", "add", "local", std::string(kFloodV6Network), "dev", "lo"},
                              std::chrono::seconds(20));
        if (route.status != 0) return "can't route " + std::string(kFloodV6Network) + " to lo (ip -6 route add local)";
        const Ran route4 = run({"/usr/sbin/ip", "route", "add", "local", std::string(kFloodV4Network), "dev", "lo"},
                               std::chrono::seconds(20));
        if (route4.status != 0) return "can't route " + std::string(kFloodV4Network) + " to lo (ip route add local)";
        std::ofstream bind("/proc/sys/net/ipv6/ip_nonlocal_bind");
        bind << "1";
        bind.flush();
        if (!bind) return "can't allow non-local binds (net.ipv6.ip_nonlocal_bind)";
        return {};
    }

    int back_ = -1;
    std::string error_;
};

// The honest traffic of one relay: a kept pair and a kept room with its
// signer, made at once; samples of the exchanges on demand or every
// `every` on a thread of its own. `salt` keeps the groups of two such on
// one relay apart; `founder` gives the n-th fresh exchange's source address.
class HonestTraffic {
public:
    HonestTraffic(boost::asio::ssl::context& tls, std::uint16_t port, std::uint8_t salt = 0,
                  std::function<std::string(int)> founder = honest_founder)
        : tls_(tls),
          port_(port),
          salt_(salt),
          founder_(std::move(founder)),
          good_(tls, port),
          kept_group_(filled(static_cast<std::uint8_t>(0x64 ^ salt))),
          kept_room_(kept_group_, static_cast<std::uint8_t>(0x65 ^ salt)),
          relay_key_(*RelayKey::from_secret_bytes(filled(0x66))) {
        kept_signer_ = Client::connect(kept_io_, tls, port, kept_room_.path(Target::Kind::Signer));
        if (!kept_signer_ || !kept_signer_->send(*kept_room_.auth(unix_now())) ||
            !kept_signer_->send(*kept_room_.init()))
            return;
        const auto made = kept_signer_->recv();
        ready_ = good_.ready && made && made->text && made->as_text() == "OK:room made";
    }
    ~HonestTraffic() { stop(); }
    HonestTraffic(const HonestTraffic&) = delete;
    HonestTraffic& operator=(const HonestTraffic&) = delete;

    bool ready() const noexcept { return ready_; }
    // From now on an exchange that takes longer than `limit` counts as not
    // served: what a device waits before it gives up (a side-band query's
    // 10 s from its connect on) is what served means to it.
    void serve_within(Millis limit) { within_ = limit; }

    struct Sample {
        std::optional<Millis> fresh, request, kept, tls;
    };
    // One of each, in turn (the kept pair first); added to the figures.
    Sample sample() {
        Sample s;
        s.kept = ready_ ? good_.exchange() : std::nullopt;
        s.request = ready_ ? new_request() : std::nullopt;
        s.fresh = ready_ ? fresh_exchange() : std::nullopt;
        // From an address no other client has used, in a /16 of its own.
        s.tls = ready_ ? tls_setup(tls_, port_, "127.202." + std::to_string(tls_setups_++ % 250) + ".1") : std::nullopt;
        for (auto* t : {&s.kept, &s.request, &s.fresh, &s.tls})
            if (*t && within_ && **t > *within_) t->reset();
        std::lock_guard lock(mu_);
        figures_.kept.taken.push_back(s.kept);
        figures_.request.taken.push_back(s.request);
        figures_.fresh.taken.push_back(s.fresh);
        figures_.tls.taken.push_back(s.tls);
        return s;
    }

    // Samples at once and then every `every` until stop().
    void start(Millis every = std::chrono::seconds(2)) {
        stop();
        sampler_ = std::jthread([this, every](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any wake;
            while (!stop.stop_requested()) {
                sample();
                std::unique_lock lock(m);
                wake.wait_for(lock, stop, every, [] { return false; });
            }
        });
    }
    // Ends the sampling (the sample under way is finished first); what was
    // sampled so far.
    HonestFigures stop() {
        if (sampler_.joinable()) {
            sampler_.request_stop();
            sampler_.join();
        }
        return figures();
    }
    HonestFigures figures() const {
        std::lock_guard lock(mu_);
        return figures_;
    }
    // Forgets what was sampled (to measure idle and flood apart).
    void clear() {
        std::lock_guard lock(mu_);
        figures_ = {};
    }

private:
    using Clock = std::chrono::steady_clock;
    static Millis since(Clock::time_point began) {
        return std::chrono::duration_cast<Millis>(Clock::now() - began);
    }

    // A requester's token, request and answer in a room whose signer is
    // `signer`; from the requester's connecting on.
    std::optional<Millis> ask(const TestRoom& room, Client& signer, const std::string& from, Clock::time_point began) {
        ++nonce_;
        ByteArray<32> nonce = filled(0x67);
        for (int b = 0; b < 4; ++b) nonce[b] = static_cast<std::uint8_t>(nonce_ >> (8 * b));
        nonce[4] = salt_;
        const Message token = room.token(relay_key_, unix_now(), nonce);
        const crypto::Bytes request(1024, static_cast<std::uint8_t>(nonce_)),
            answer(1024, static_cast<std::uint8_t>(~nonce_));
        boost::asio::io_context io;
        auto requester = Client::connect(io, tls_, port_, room.path(Target::Kind::Requester), from);
        if (!requester || !requester->send(*token) || !requester->send(request)) return std::nullopt;
        const auto asked = signer.recv();
        if (!asked || asked->bytes != request || !signer.send(answer)) return std::nullopt;
        const auto answered = requester->recv();
        if (!answered || answered->bytes != answer) return std::nullopt;
        return since(began);
    }

    std::optional<Millis> new_request() {
        if (!kept_signer_) return std::nullopt;
        return ask(kept_room_, *kept_signer_, "127.0.0.1", Clock::now());
    }

    std::optional<Millis> fresh_exchange() {
        const int n = founded_++;
        ByteArray<32> seed = filled(0x68), chain = filled(0x69);
        for (int b = 0; b < 4; ++b) seed[b] = chain[b] = static_cast<std::uint8_t>(n >> (8 * b));
        seed[4] = chain[4] = salt_;
        // Made before the clock starts: this is the device's own work.
        const TestGroup group(seed);
        const TestRoom room(group, chain);
        const std::string from = founder_(n);
        const auto began = Clock::now();
        boost::asio::io_context io;
        auto signer = Client::connect(io, tls_, port_, room.path(Target::Kind::Signer), from);
        if (!signer || !signer->send(*room.auth(unix_now())) || !signer->send(*room.init())) return std::nullopt;
        const auto made = signer->recv();
        if (!made || !made->text || made->as_text() != "OK:room made") return std::nullopt;
        return ask(room, *signer, from, began);
    }

    boost::asio::ssl::context& tls_;
    std::uint16_t port_;
    std::uint8_t salt_;
    std::function<std::string(int)> founder_;
    WellBehaved good_;
    TestGroup kept_group_;
    TestRoom kept_room_;
    RelayKey relay_key_;
    boost::asio::io_context kept_io_;
    std::unique_ptr<Client> kept_signer_;
    bool ready_ = false;
    std::uint32_t nonce_ = 0;
    int founded_ = 0;
    int tls_setups_ = 0;
    std::optional<Millis> within_;
    mutable std::mutex mu_;
    HonestFigures figures_;
    std::jthread sampler_;
};

// Floods of durable writes, each from its own source addresses on threads
// of its own (one an address, `threads` at most) until `stop`: what the
// relay answered them, by answer (or close reason).
struct WriteFlood {
    std::map<std::string, long> answers;
    long writes = 0;    // answered "OK:"
    int failures = 0;   // connections that broke or weren't answered
};

namespace detail {

template <class PerAddress>
WriteFlood on_threads(const std::vector<std::string>& addresses, int threads, PerAddress per_address) {
    WriteFlood out;
    std::mutex mu;
    std::vector<std::jthread> running;
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(addresses.size())));
    for (int t = 0; t < n; ++t) {
        running.emplace_back([&, t] {
            WriteFlood mine;
            for (std::size_t a = static_cast<std::size_t>(t); a < addresses.size(); a += static_cast<std::size_t>(n)) {
                per_address(static_cast<int>(a), addresses[a], mine);
            }
            std::lock_guard lock(mu);
            for (const auto& [text, count] : mine.answers) out.answers[text] += count;
            out.writes += mine.writes;
            out.failures += mine.failures;
        });
    }
    running.clear();
    return out;
}

inline void tally(WriteFlood& f, const std::optional<Client::Received>& answer, Client& c) {
    if (answer && answer->text) {
        ++f.answers[answer->as_text()];
        if (answer->as_text().starts_with("OK:")) ++f.writes;
    } else if (c.closed()) {
        ++f.answers[std::to_string(c.closed()->code) + " " + c.closed()->reason];
    } else {
        ++f.failures;
    }
}

}  // namespace detail

// New groups founded from each address, each room with `keys` relay keys
// registered that verify, one after another until `stop` (or `rooms` from
// each address).
inline WriteFlood founding_flood(std::uint16_t port, const std::string& ca_file,
                                 const std::vector<std::string>& addresses, int keys, int rooms,
                                 const std::atomic<bool>& stop, std::uint8_t salt = 0x70, int threads = 16) {
    std::vector<RelayKey> relay_keys;
    for (int k = 0; k < keys; ++k) {
        ByteArray<32> secret = filled(0x41);
        secret[31] = static_cast<std::uint8_t>(k + 1);
        relay_keys.push_back(*RelayKey::from_secret_bytes(secret));
    }
    return detail::on_threads(addresses, threads, [&](int a, const std::string& from, WriteFlood& f) {
        auto tls = client_tls(ca_file);
        boost::asio::io_context io;
        for (int r = 0; r < rooms && !stop; ++r) {
            ByteArray<32> seed = filled(salt), chain = filled(static_cast<std::uint8_t>(salt + 1));
            for (int b = 0; b < 2; ++b) {
                seed[b] = chain[b] = static_cast<std::uint8_t>(a >> (8 * b));
                seed[2 + b] = chain[2 + b] = static_cast<std::uint8_t>(r >> (8 * b));
            }
            const TestGroup group(seed);
            const TestRoom room(group, chain);
            auto c = room_signer(io, *tls, port, room, from);
            if (!c) {
                ++f.failures;
                continue;
            }
            const auto made = c->recv(std::chrono::seconds(60));
            detail::tally(f, made, *c);
            if (!made || !made->text || made->as_text() != kRoomMadeText) continue;
            for (const RelayKey& key : relay_keys) {
                if (stop || !c->send(*room.registration(key))) break;
                const auto answer = c->recv(std::chrono::seconds(60));
                detail::tally(f, answer, *c);
                if (!answer) break;
            }
        }
    });
}

// From each address a group of its own, made and then moved back and forth
// between two rooms, a later epoch each time, until `stop`: a move into a
// room already known raises it.
inline WriteFlood moving_flood(std::uint16_t port, const std::string& ca_file,
                               const std::vector<std::string>& addresses, const std::atomic<bool>& stop,
                               std::uint8_t salt = 0x78, int threads = 64) {
    return detail::on_threads(addresses, threads, [&](int a, const std::string& from, WriteFlood& f) {
        auto tls = client_tls(ca_file);
        boost::asio::io_context io;
        ByteArray<32> seed = filled(salt);
        seed[0] = static_cast<std::uint8_t>(a);
        seed[1] = static_cast<std::uint8_t>(a >> 8);
        const TestGroup group(seed);
        const TestRoom one(group, static_cast<std::uint8_t>(salt + 1)), two(group, static_cast<std::uint8_t>(salt + 2));
        auto c = room_signer(io, *tls, port, one, from);
        const auto made = c ? c->recv(std::chrono::seconds(60)) : std::nullopt;
        if (!made || !made->text || made->as_text() != kRoomMadeText) {
            ++f.failures;
            return;
        }
        for (std::uint32_t epoch = 1; !stop; ++epoch) {
            const TestRoom& from_room = epoch % 2 == 1 ? one : two;
            const TestRoom& to_room = epoch % 2 == 1 ? two : one;
            if (!c->send(*move(from_room, to_room, epoch))) {
                ++f.failures;
                return;
            }
            // A move waits while the limits hold it, its answer long in
            // coming: the flood gives up on one that hasn't come in two
            // seconds and comes again on a new connection (the relay drops
            // what waited on the old), until `stop`.
            const auto answer = c->recv(std::chrono::seconds(2));
            if (answer) {
                detail::tally(f, answer, *c);
                continue;
            }
            if (c->closed()) {
                detail::tally(f, answer, *c);
                return;
            }
            ++f.answers["(waited)"];
            while (!stop) {
                c = room_signer(io, *tls, port, one, from);
                const auto again = c ? c->recv(std::chrono::seconds(60)) : std::nullopt;
                if (again && again->text && again->as_text() == kRoomMadeText) break;
            }
        }
    });
}

// Groups made (a room each, from `per_address` of each address) and left:
// what expiry has to forget once they have been unused for the idle time.
inline WriteFlood groups_left(std::uint16_t port, const std::string& ca_file, const std::vector<std::string>& addresses,
                              int per_address, std::uint8_t salt = 0x7c, int threads = 16) {
    const std::atomic<bool> never = false;
    return founding_flood(port, ca_file, addresses, 0, per_address, never, salt, threads);
}

// Honest traffic idle (`idle` samples), then beside a flood that runs on a
// thread of its own (given a stop flag, which is set once `flood_time`
// has passed, or returns of itself), sampled every `every` from `settle`
// after the flood began; with `within`, an exchange slower than that counts
// as not served.
struct HonestBeside {
    bool ready = false;
    HonestFigures idle, flood;
};

inline HonestBeside honest_beside(std::uint16_t port, const std::string& ca_file,
                                  const std::function<void(const std::atomic<bool>& stop)>& flood,
                                  std::chrono::seconds flood_time, int idle = 5,
                                  Millis settle = std::chrono::seconds(1), Millis every = std::chrono::seconds(2),
                                  std::optional<Millis> within = std::nullopt) {
    HonestBeside out;
    auto tls = client_tls(ca_file);
    HonestTraffic honest(*tls, port);
    if (within) honest.serve_within(*within);
    out.ready = honest.ready();
    if (!out.ready) return out;
    for (int i = 0; i < idle; ++i) honest.sample();
    out.idle = honest.figures();
    honest.clear();
    std::atomic<bool> stop = false;
    std::jthread flooding([&] { flood(stop); });
    std::this_thread::sleep_for(settle);
    honest.start(every);
    std::this_thread::sleep_for(flood_time);
    out.flood = honest.stop();
    stop = true;
    flooding.join();
    return out;
}

}  // namespace relvo_relay_testing
