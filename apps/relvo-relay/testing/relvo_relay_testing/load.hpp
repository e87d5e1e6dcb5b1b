// The relay under floods, for its load tests and its benchmark: a
// well-behaved signer and requester already in a room, a sampler of the
// relay's resident memory, the floods of relay_client.py (run as a process,
// from loopback source addresses of their own), and a flood of rooms with
// full registrations made here (signing in Python would be too slow for
// it). Needs relvo-relay-testing, crypto, pelu-ssh-auth and relay-messages.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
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
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace relvo_relay_testing {

inline constexpr std::size_t kMiB = 1u << 20;

// A group whose room the relay knows, with a signer and a requester in it
// before any flood begins; the requester asks, the signer answers.
struct WellBehaved {
    WellBehaved(boost::asio::ssl::context& tls, std::uint16_t port)
        : group(0x61), room(group, 0x62), relay_key(*RelayKey::from_secret_bytes(filled(0x63))) {
        signer = Client::connect(signer_io, tls, port, room.path(Target::Kind::Signer));
        if (!signer || !signer->send(*room.auth(unix_now())) || !signer->send(*room.init())) return;
        const auto made = signer->recv();
        if (!made || !made->text || made->as_text() != "OK:room made") return;
        requester = Client::connect(requester_io, tls, port, room.path(Target::Kind::Requester));
        if (!requester || !requester->send(*room.token(relay_key, unix_now(), filled(1)))) return;
        // The requester is in once its first message reaches the signer.
        const crypto::Bytes hello{'h', 'i'};
        if (!requester->send(hello)) return;
        const auto heard = signer->recv();
        ready = heard && heard->bytes == hello;
    }

    // The requester sends a 1 KiB request, the signer takes it and sends a
    // 1 KiB answer, the requester takes that; how long it took, or none if
    // it failed.
    std::optional<std::chrono::milliseconds> exchange() {
        if (!ready) return std::nullopt;
        const auto began = std::chrono::steady_clock::now();
        ++count;
        const crypto::Bytes request(1024, count), answer(1024, static_cast<std::uint8_t>(~count));
        if (!requester->send(request)) return std::nullopt;
        const auto asked = signer->recv();
        if (!asked || asked->bytes != request || !signer->send(answer)) return std::nullopt;
        const auto answered = requester->recv();
        if (!answered || answered->bytes != answer) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }

    TestGroup group;
    TestRoom room;
    RelayKey relay_key;
    boost::asio::io_context signer_io, requester_io;
    std::unique_ptr<Client> signer, requester;
    bool ready = false;
    std::uint8_t count = 0;
};

// Samples a process's resident memory until stopped; keeps the highest.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const std::size_t now = resident_bytes(pid);
                  std::size_t seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    std::size_t peak() const { return peak_.load(); }

private:
    std::atomic<std::size_t> peak_{0};
    std::jthread thread_;
};

// The signer of `room`, connected from `from`, signed in and asking for
// its room: the client, or none when that broke.
inline std::unique_ptr<Client> room_signer(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                           std::uint16_t port, const TestRoom& room, const std::string& from) {
    auto c = Client::connect(io, tls, port, room.path(Target::Kind::Signer), from);
    if (!c || !c->send(*room.auth(unix_now())) || !c->send(*room.init())) return nullptr;
    return c;
}

// Rooms made from `addresses` source addresses (127.6.x.y), up to
// `per_address` from each, each with 64 relay keys registered; a room or
// registration the relay refuses is counted by its answer, a connection it
// closes by its reason. With `kept`, each connection that made a room stays
// open there (and in `io`), else it closes once its room is made. Floods
// made on several threads at once take distinct `first` addresses (the
// addresses from `first` on, each making rooms of its own).
struct RoomsMade {
    int rooms = 0;
    int registrations = 0;
    std::map<std::string, int> refusals;
    int failures = 0;  // connections that broke
};

inline RoomsMade make_rooms(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port,
                            int addresses, int per_address, const std::atomic<bool>& stop,
                            std::vector<std::unique_ptr<Client>>* kept = nullptr, int first = 0,
                            int kKeys = 64) {
    std::vector<RelayKey> keys;
    for (int k = 0; k < kKeys; ++k) {
        ByteArray<32> secret = filled(0x40);
        secret[31] = static_cast<std::uint8_t>(k + 1);
        keys.push_back(*RelayKey::from_secret_bytes(secret));
    }
    RoomsMade out;
    auto serial = static_cast<std::uint32_t>(first * per_address);
    for (int a = first; a < first + addresses && !stop; ++a) {
        const std::string from = "127.6." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        for (int r = 0; r < per_address && !stop; ++r) {
            ByteArray<32> seed = filled(0x11), chain = filled(0x22);
            ++serial;
            for (int b = 0; b < 4; ++b) {
                seed[b] = static_cast<std::uint8_t>(serial >> (8 * b));
                chain[b] = static_cast<std::uint8_t>(serial >> (8 * b));
            }
            const TestGroup group(seed);
            const TestRoom room(group, chain);
            auto c = room_signer(io, tls, port, room, from);
            if (!c) {
                ++out.failures;
                continue;
            }
            const auto made = c->recv();
            if (!made || !made->text) {
                // Closed with a reason (such as the relay's memory being
                // spent when it came), or broken.
                if (c->closed()) ++out.refusals[c->closed()->reason];
                else ++out.failures;
                continue;
            }
            if (made->as_text() != "OK:room made") {
                ++out.refusals[made->as_text()];
                continue;
            }
            ++out.rooms;
            for (const auto& key : keys) {
                if (!c->send(*room.registration(key))) break;
            }
            for (int k = 0; k < kKeys; ++k) {
                const auto answer = c->recv();
                if (!answer || !answer->text) {
                    if (c->closed()) ++out.refusals[c->closed()->reason];
                    else ++out.failures;
                    break;
                }
                if (answer->as_text() == "OK:registered") ++out.registrations;
                else ++out.refusals[answer->as_text()];
            }
            if (kept && !c->closed()) kept->push_back(std::move(c));
        }
    }
    return out;
}

// Requester tokens left behind: from each of `addresses` source addresses
// (127.7.x.y, from `first` on), a room of a group of its own is made, and a
// requester sends up to `per_address` fresh tokens into it (its first
// message, then wake frames, which a relay started with --wake-refusals
// answers once it has taken the token), and leaves once one is refused.
struct TokensLeft {
    int taken = 0;
    std::map<std::string, int> refusals;
    int failures = 0;  // connections that broke, rooms not made
};

inline TokensLeft leave_tokens(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port,
                               int addresses, int per_address, int first = 0) {
    TokensLeft out;
    const auto relay_key = *RelayKey::from_secret_bytes(filled(0x51));
    for (int a = first; a < first + addresses; ++a) {
        const std::string from = "127.7." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        ByteArray<32> seed = filled(0x52), chain = filled(0x53);
        seed[0] = chain[0] = static_cast<std::uint8_t>(a);
        seed[1] = chain[1] = static_cast<std::uint8_t>(a >> 8);
        const TestGroup group(seed);
        const TestRoom room(group, chain);
        auto signer = room_signer(io, tls, port, room, from);
        if (!signer) {
            ++out.failures;
            continue;
        }
        const auto made = signer->recv();
        if (!made || !made->text || made->as_text() != "OK:room made") {
            ++out.failures;
            continue;
        }
        signer.reset();
        auto requester = Client::connect(io, tls, port, room.path(Target::Kind::Requester), from);
        if (!requester) {
            ++out.failures;
            continue;
        }
        for (int t = 0; t < per_address; ++t) {
            ByteArray<32> nonce = filled(0x54);
            for (int b = 0; b < 4; ++b) {
                nonce[b] = static_cast<std::uint8_t>(t >> (8 * b));
                nonce[4 + b] = static_cast<std::uint8_t>(a >> (8 * b));
            }
            const Message token = room.token(relay_key, unix_now(), nonce);
            crypto::Bytes frame(token->begin(), token->end());
            if (t != 0) frame.insert(frame.begin(), {0xFF, 0x05});
            if (!requester->send(frame)) {
                ++out.failures;
                break;
            }
            // The first token is taken silently; each wake is answered.
            if (t == 0) continue;
            const auto answer = requester->recv();
            if (answer && answer->text && answer->as_text() == "ERR:wake refused (0x05)") {
                out.taken += t == 1 ? 2 : 1;
                continue;
            }
            if (requester->closed()) ++out.refusals[std::to_string(requester->closed()->code) + " " +
                                                   requester->closed()->reason];
            else ++out.failures;
            break;
        }
    }
    return out;
}

// New connections from fresh source addresses (127.8.x.y, 32 connections
// from each), in pairs that meet in a setup channel: how many got in, each
// shown by the message one end sent reaching the other, until one is
// refused or `most` are in. The ends stay open in `kept`.
inline int connections_let_in(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port,
                              int most, std::vector<std::unique_ptr<Client>>& kept) {
    int in = 0;
    for (int pair = 0; in < most; ++pair) {
        const int a = pair / 16;
        const std::string from = "127.8." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        frames::RoomId id{};
        id[0] = 0x77;
        id[1] = static_cast<std::uint8_t>(pair);
        id[2] = static_cast<std::uint8_t>(pair >> 8);
        const std::string path = "/setup/" + frames::room_id_hex(id) + "?single=true";
        auto first = Client::connect(io, tls, port, path, from);
        auto second = Client::connect(io, tls, port, path, from);
        const crypto::Bytes hello{'i', 'n'};
        if (!first || !second || !first->send(hello)) break;
        const auto heard = second->recv(std::chrono::seconds(5));
        if (!heard || heard->bytes != hello) break;
        in += 2;
        kept.push_back(std::move(first));
        kept.push_back(std::move(second));
    }
    return in;
}

// A fresh exchange in the well-behaved room: a new requester comes in with
// a fresh token and sends a request, the signer answers it; whether the new
// requester had the answer (the room's first requester has the request and
// the answer too, and takes them).
inline bool fresh_exchange(WellBehaved& good, boost::asio::ssl::context& tls, std::uint16_t port,
                           std::uint8_t nonce) {
    boost::asio::io_context io;
    auto requester = Client::connect(io, tls, port, good.room.path(Target::Kind::Requester));
    if (!requester || !requester->send(*good.room.token(good.relay_key, unix_now(), filled(nonce)))) return false;
    const crypto::Bytes request(1024, nonce), answer(1024, static_cast<std::uint8_t>(~nonce));
    if (!requester->send(request)) return false;
    const auto asked = good.signer->recv();
    if (!asked || asked->bytes != request || !good.signer->send(answer)) return false;
    const auto answered = requester->recv();
    const auto saw_request = good.requester->recv();
    const auto saw_answer = good.requester->recv();
    return answered && answered->bytes == answer && saw_request && saw_request->bytes == request && saw_answer &&
           saw_answer->bytes == answer;
}

// The flood of a group of its own whose registrations can't be checked
// cheaply: its room initialised and moved 63 times (from the first flood
// address), then from each of `addresses` addresses (127.9.x.y)
// `per_address` signer connections in its live room, each sending
// registrations endorsed by none of its rooms, eight at a time, until
// `stop` exists (STOP.sent once all are in). What the relay answered.
struct RegistrationFlood {
    int connections = 0;
    long answered = 0;
    std::map<std::string, long> answers;
    int failures = 0;
    bool group_made = false;
};

inline RegistrationFlood bad_registrations(std::uint16_t port, const std::string& ca_file, int addresses,
                                           int per_address, const std::filesystem::path& stop) {
    RegistrationFlood out;
    auto tls = client_tls(ca_file);
    static const TestGroup group(0x99);
    std::deque<TestRoom> rooms;
    for (int i = 0; i < 64; ++i) rooms.emplace_back(group, static_cast<std::uint8_t>(0x80 + i));
    const auto address = [](int a) { return "127.9." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1); };
    // Made as a client would make them: at most eight queries a
    // connection (in the room first made).
    {
        boost::asio::io_context io;
        std::unique_ptr<Client> c;
        int asked = 0;
        const auto ask = [&](const Message& frame, std::string_view want) {
            if (!c || asked >= 8) {
                c = Client::connect(io, *tls, port, rooms[0].path(Target::Kind::Signer), address(0));
                if (!c || !c->send(*rooms[0].auth(unix_now()))) return false;
                asked = 0;
            }
            ++asked;
            if (!c->send(*frame)) return false;
            const auto answer = c->recv();
            return answer && answer->text && answer->as_text() == want;
        };
        out.group_made = ask(rooms[0].init(), relvo_relay::kRoomMade);
        for (std::size_t i = 1; out.group_made && i < rooms.size(); ++i) {
            out.group_made = ask(move(rooms[i - 1], rooms[i], static_cast<std::uint32_t>(i)), relvo_relay::kMoved);
        }
    }
    if (!out.group_made) return out;
    const TestRoom& live = rooms.back();
    // Endorsed by a room of another group.
    const TestGroup stranger(0x98);
    const TestRoom elsewhere(stranger, 0x97);
    const Message bad = elsewhere.registration(*RelayKey::from_secret_bytes(filled(0x96)));
    std::mutex mu;
    std::atomic<int> in = 0, ready = 0;
    std::vector<std::jthread> threads;
    for (int a = 1; a <= addresses; ++a) {
        threads.emplace_back([&, a] {
            auto my_tls = client_tls(ca_file);
            boost::asio::io_context io;
            std::vector<std::unique_ptr<Client>> conns;
            for (int i = 0; i < per_address; ++i) {
                auto c = Client::connect(io, *my_tls, port, live.path(Target::Kind::Signer), address(a));
                if (c && c->send(*live.auth(unix_now()))) conns.push_back(std::move(c));
            }
            in += static_cast<int>(conns.size());
            ++ready;
            long answered = 0;
            std::map<std::string, long> answers;
            int failures = 0;
            while (!std::filesystem::exists(stop) && !conns.empty()) {
                for (auto& c : conns)
                    for (int k = 0; k < 8; ++k) c->send(*bad);
                for (auto it = conns.begin(); it != conns.end();) {
                    bool broke = false;
                    for (int k = 0; k < 8 && !broke; ++k) {
                        const auto answer = (*it)->recv();
                        if (!answer || !answer->text) broke = true;
                        else ++answers[answer->as_text()], ++answered;
                    }
                    if (broke) {
                        ++failures;
                        it = conns.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (ready == addresses) std::ofstream(stop.string() + ".sent") << "sent\n";
            }
            std::lock_guard lock(mu);
            out.answered += answered;
            out.failures += failures;
            for (const auto& [text, n] : answers) out.answers[text] += n;
        });
    }
    threads.clear();
    out.connections = in;
    return out;
}

// A flood on a thread of its own, given a stop file: it creates STOP.sent
// once it has sent all it will, and lets go once STOP exists. Started at
// once; stopped (STOP made, the thread joined) by stop() or when the
// object goes.
class Flooding {
public:
    explicit Flooding(std::function<void(const std::filesystem::path& stop)> flood)
        : thread_([this, flood = std::move(flood)] {
              flood(stop_);
              done_ = true;
          }) {}
    ~Flooding() { stop(); }
    Flooding(const Flooding&) = delete;
    Flooding& operator=(const Flooding&) = delete;

    // Until the flood has sent all it will, or has ended, or `most` has
    // passed.
    void wait_sent(std::chrono::seconds most) const {
        const auto sent = std::filesystem::path(stop_.string() + ".sent");
        const auto give_up = std::chrono::steady_clock::now() + most;
        while (!std::filesystem::exists(sent) && !done_ && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Whether the flood still holds on (hasn't ended by itself).
    bool going() const { return !done_; }
    void stop() {
        if (!thread_.joinable()) return;
        std::ofstream(stop_.string()) << "stop\n";
        thread_.join();
    }

private:
    TempDir dir_;
    const std::filesystem::path stop_ = dir_.path() / "stop";
    std::atomic<bool> done_ = false;
    std::jthread thread_;
};

// One flood beside a well-behaved exchange: the relay's resident memory
// before, its peak, and the slowest of five exchanges made while the flood
// holds what it could.
struct Beside {
    bool ready = false;
    std::size_t before = 0;
    std::size_t peak = 0;
    std::vector<std::optional<std::chrono::milliseconds>> exchanges;
    bool flood_went_on = false;  // the flood still held on during the exchanges
};

// Runs `flood` (given a stop file: it creates STOP.sent once it has sent
// all it will, and lets go once STOP exists) on its own thread. With
// `during`, that runs beside the flood too, after the exchanges, given the
// well-behaved pair; with `before`, that runs before the flood begins.
inline Beside beside(RelayProcess& relay, boost::asio::ssl::context& tls,
                     const std::function<void(const std::filesystem::path& stop)>& flood,
                     const std::function<void(WellBehaved& good)>& during = {},
                     const std::function<void(WellBehaved& good)>& before = {}) {
    Beside out;
    WellBehaved good(tls, relay.port());
    out.ready = good.ready && good.exchange().has_value();
    if (!out.ready) return out;
    if (before) before(good);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out.before = resident_bytes(relay.pid());
    PeakSampler sampler(relay.pid());
    Flooding flooding(flood);
    flooding.wait_sent(std::chrono::seconds(200));
    for (int i = 0; i < 5; ++i) out.exchanges.push_back(good.exchange());
    if (during) during(good);
    out.flood_went_on = flooding.going();
    flooding.stop();
    out.peak = std::max(sampler.peak(), out.before);
    return out;
}

// The flood of relay_client.py's scenario, with its settings in the
// environment; its output.
inline std::string python_flood(const RelayProcess& relay, const std::string& ca_file, const std::string& scenario,
                                const std::map<std::string, std::string>& settings,
                                const std::filesystem::path& stop) {
    for (const auto& [k, v] : settings) setenv(k.c_str(), v.c_str(), 1);
    setenv("FLOOD_STOP", stop.c_str(), 1);
    const auto ran = run({"/usr/bin/python3", RELVO_RELAY_CLIENT, scenario, relay.url(), ca_file},
                         std::chrono::seconds(300));
    for (const auto& [k, v] : settings) unsetenv(k.c_str());
    unsetenv("FLOOD_STOP");
    return ran.status == 0 ? ran.out : std::string();
}

}  // namespace relvo_relay_testing
