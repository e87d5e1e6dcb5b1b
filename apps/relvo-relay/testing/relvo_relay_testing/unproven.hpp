// Connections that prove nothing, for the relay's load tests and its
// benchmark: signers of rooms nobody makes, held from many sources and made
// again as the relay ends them; and the honest device they must not keep
// out beside HonestTraffic's (honest.hpp): a member of a known room coming
// back from a network of its own. Needs what load.hpp needs.
#pragma once

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/honest.hpp"
#include "relvo_relay_testing/load.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace relvo_relay_testing {

// What a flood of pending signers did: connections opened and signed in,
// and those that couldn't be (refused at connect, or cut).
struct PendingFlood {
    long signed_in = 0;
    long failed = 0;
};

// From each of `sources`, `per_source` signer connections, each in a room
// of its own that nobody makes, sending its signer authentication and then
// nothing. Each is made again `again` after it was made (whether the relay
// has ended it meanwhile or not), until `stop` exists; once every one has
// been tried, STOP.sent appears. Runs on `threads` threads, each with its
// share of the connections.
inline PendingFlood pending_signers(std::uint16_t port, const std::string& ca_file,
                                    const std::vector<std::string>& sources, int per_source,
                                    const std::filesystem::path& stop,
                                    std::chrono::seconds again = std::chrono::seconds(12), int threads = 16) {
    const int slots = static_cast<int>(sources.size()) * per_source;
    std::atomic<long> signed_in = 0, failed = 0;
    std::atomic<int> through = 0;
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            using Clock = std::chrono::steady_clock;
            struct Slot {
                std::string from;
                std::unique_ptr<TestGroup> group;
                std::unique_ptr<TestRoom> room;
                std::unique_ptr<Client> client;
                Clock::time_point next{};
            };
            auto tls = client_tls(ca_file);
            boost::asio::io_context io;
            std::deque<Slot> mine;
            for (int s = t; s < slots; s += threads) {
                ByteArray<32> seed = filled(0x71), chain = filled(0x72);
                for (int b = 0; b < 4; ++b) seed[b] = chain[b] = static_cast<std::uint8_t>(s >> (8 * b));
                Slot& slot = mine.emplace_back();
                slot.from = sources[static_cast<std::size_t>(s / per_source)];
                slot.group = std::make_unique<TestGroup>(seed);
                slot.room = std::make_unique<TestRoom>(*slot.group, chain);
            }
            bool tried_all = false;
            while (!std::filesystem::exists(stop)) {
                for (Slot& slot : mine) {
                    if (Clock::now() < slot.next || std::filesystem::exists(stop)) continue;
                    slot.client.reset();
                    slot.client = Client::connect(io, *tls, port, slot.room->path(Target::Kind::Signer), slot.from,
                                                  std::chrono::seconds(10));
                    if (slot.client && slot.client->send(*slot.room->auth(unix_now()))) {
                        ++signed_in;
                    } else {
                        slot.client.reset();
                        ++failed;
                    }
                    slot.next = Clock::now() + again;
                }
                if (!tried_all) {
                    tried_all = true;
                    if (++through == threads) std::ofstream(stop.string() + ".sent") << "sent\n";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    running.clear();
    return {signed_in.load(), failed.load()};
}

// Signers that never prove anything and come back at once: from each of
// `sources`, `per_source` signer connections, each in a room of its own
// that nobody makes, sending its signer authentication and then nothing;
// as soon as the relay ends one (or its opening fails) it is opened again,
// until `stop` exists. Runs asynchronously on `threads` threads; STOP.sent
// appears once every connection has been tried once. What it did: the
// openings that got as far as the WebSocket and the authentication, and
// those that didn't.
struct ReopeningFlood {
    long signed_in = 0;
    long failed = 0;
};

namespace detail {

class Reopening : public std::enable_shared_from_this<Reopening> {
public:
    struct Shared {
        boost::asio::ssl::context& tls;
        std::uint16_t port;
        const std::filesystem::path& stop;
        std::atomic<bool> stopping{false};
        std::atomic<long> signed_in{0}, failed{0};
        std::atomic<int> tried{0};
        int slots = 0;
        // Each opening proves itself and goes: the signer authentication,
        // then a close, answered once the relay has taken the
        // authentication; then it opens again.
        bool prove = false;
    };

    Reopening(boost::asio::io_context& io, Shared& shared, std::string from, std::string path, Message auth)
        : strand_(boost::asio::make_strand(io)),
          shared_(shared),
          from_(boost::asio::ip::make_address(from)),
          path_(std::move(path)),
          auth_(std::move(auth)) {}

    void open() {
        if (shared_.stopping) return;
        namespace net = boost::asio;
        ws_.emplace(strand_, shared_.tls);
        auto& tcp = boost::beast::get_lowest_layer(*ws_);
        boost::system::error_code ec;
        tcp.socket().open(from_.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6(), ec);
        if (!ec) tcp.socket().bind({from_, 0}, ec);
        if (ec) return again(false);
        SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
        tcp.expires_after(std::chrono::seconds(10));
        const net::ip::tcp::endpoint to(from_.is_v4() ? net::ip::make_address("127.0.0.1")
                                                      : net::ip::make_address("::1"),
                                        shared_.port);
        tcp.async_connect(to, [self = shared_from_this()](boost::system::error_code e) {
            if (e) return self->again(false);
            self->ws_->next_layer().async_handshake(
                boost::asio::ssl::stream_base::client, [self](boost::system::error_code h) {
                    if (h) return self->again(false);
                    self->ws_->async_handshake(
                        "localhost:" + std::to_string(self->shared_.port), self->path_,
                        [self](boost::system::error_code w) {
                            if (w) return self->again(false);
                            self->ws_->binary(true);
                            self->ws_->async_write(
                                boost::asio::buffer(self->auth_->data(), self->auth_->size()),
                                [self](boost::system::error_code s, std::size_t) {
                                    if (s) return self->again(false);
                                    if (self->shared_.prove) return self->close();
                                    ++self->shared_.signed_in;
                                    self->first_done();
                                    boost::beast::get_lowest_layer(*self->ws_).expires_never();
                                    self->read();
                                });
                        });
                });
        });
    }

private:
    // The relay reads the close only once it has taken the authentication:
    // closed in turn (1000), the signer was let in; closed by the relay
    // with a reason, it wasn't.
    void close() {
        ws_->async_close(boost::beast::websocket::close_code::normal,
                         [self = shared_from_this()](boost::system::error_code e) {
                             const bool in = !e && self->ws_->reason().code == boost::beast::websocket::close_code::normal;
                             if (in) {
                                 ++self->shared_.signed_in;
                                 self->first_done();
                             }
                             self->again(in);
                         });
    }

    void read() {
        ws_->async_read(buffer_, [self = shared_from_this()](boost::system::error_code e, std::size_t) {
            self->buffer_.clear();
            if (!e && !self->shared_.stopping) return self->read();
            self->again(true);
        });
    }

    void again(bool was_in) {
        if (!was_in) {
            ++shared_.failed;
            first_done();
        }
        ws_.reset();
        if (shared_.stopping) return;
        boost::asio::post(strand_, [self = shared_from_this()] { self->open(); });
    }

    void first_done() {
        if (tried_) return;
        tried_ = true;
        if (++shared_.tried == shared_.slots) std::ofstream(shared_.stop.string() + ".sent") << "sent\n";
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    Shared& shared_;
    boost::asio::ip::address from_;
    std::string path_;
    Message auth_;
    std::optional<boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>> ws_;
    boost::beast::flat_buffer buffer_;
    bool tried_ = false;
};

}  // namespace detail

namespace detail {

// Runs the slots (made on `io`) on `threads` threads until `stop` exists.
inline ReopeningFlood run_reopening(boost::asio::io_context& io, Reopening::Shared& shared,
                                    const std::vector<std::shared_ptr<Reopening>>& slots, int threads) {
    for (auto& slot : slots) boost::asio::post(io, [slot] { slot->open(); });
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back([&io] { io.run(); });
    while (!std::filesystem::exists(shared.stop)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared.stopping = true;
    // Whatever is open is cut, and the threads end once nothing is left.
    io.stop();
    running.clear();
    return {shared.signed_in.load(), shared.failed.load()};
}

}  // namespace detail

inline ReopeningFlood reopening_signers(std::uint16_t port, const std::string& ca_file,
                                        const std::vector<std::string>& sources, int per_source,
                                        const std::filesystem::path& stop, int threads = 8) {
    auto tls = client_tls(ca_file);
    boost::asio::io_context io;
    detail::Reopening::Shared shared{*tls, port, stop};
    shared.slots = static_cast<int>(sources.size()) * per_source;
    std::vector<std::shared_ptr<detail::Reopening>> slots;
    // Each signs in for a room of its own that nobody makes; its
    // authentication, made once, holds for the flood's few minutes.
    std::deque<TestGroup> groups;
    for (int s = 0; s < shared.slots; ++s) {
        ByteArray<32> seed = filled(0x75), chain = filled(0x76);
        for (int b = 0; b < 4; ++b) seed[b] = chain[b] = static_cast<std::uint8_t>(s >> (8 * b));
        const TestRoom room(groups.emplace_back(seed), chain);
        slots.push_back(std::make_shared<detail::Reopening>(io, shared, sources[static_cast<std::size_t>(s / per_source)],
                                                            room.path(Target::Kind::Signer), room.auth(unix_now())));
    }
    return detail::run_reopening(io, shared, slots, threads);
}

// Signers that prove themselves and come back at once: each of `sources`
// makes a room of its own, then `per_source` signer connections from it
// sign in there (the authentication checks out), close and open again at
// once, until `stop` exists. STOP.sent appears once every connection has
// been tried once. What it did: the openings let in (their close answered
// in turn), and those that weren't (refused, cut or broken); rooms that
// couldn't be made count among the latter, one each.
inline ReopeningFlood proving_signers(std::uint16_t port, const std::string& ca_file,
                                      const std::vector<std::string>& sources, int per_source,
                                      const std::filesystem::path& stop, int threads = 8) {
    auto tls = client_tls(ca_file);
    boost::asio::io_context io;
    detail::Reopening::Shared shared{*tls, port, stop};
    shared.prove = true;
    std::vector<std::shared_ptr<detail::Reopening>> slots;
    long unmade = 0;
    std::deque<TestGroup> groups;
    for (std::size_t n = 0; n < sources.size(); ++n) {
        ByteArray<32> seed = filled(0x79), chain = filled(0x7a);
        for (int b = 0; b < 4; ++b) seed[b] = chain[b] = static_cast<std::uint8_t>(n >> (8 * b));
        const TestRoom room(groups.emplace_back(seed), chain);
        {
            boost::asio::io_context making;
            auto maker = room_signer(making, *tls, port, room, sources[n]);
            const auto made = maker ? maker->recv() : std::nullopt;
            if (!made || !made->text || made->as_text() != "OK:room made") {
                ++unmade;
                continue;
            }
        }
        for (int k = 0; k < per_source; ++k)
            slots.push_back(std::make_shared<detail::Reopening>(io, shared, sources[n], room.path(Target::Kind::Signer),
                                                                room.auth(unix_now())));
    }
    shared.slots = static_cast<int>(slots.size());
    ReopeningFlood out = detail::run_reopening(io, shared, slots, threads);
    out.failed += unmade;
    return out;
}

// A group whose room the relay knows and whose member's connection is
// gone: made at once from 127.0.0.1, then left. come_back() is the member
// returning from `from`: it signs in again, a new requester's 1 KiB
// request reaches it and its answer the requester; how long that took
// from the member's connecting on, or none if it wasn't served.
class ReturningSigner {
public:
    ReturningSigner(boost::asio::ssl::context& tls, std::uint16_t port, std::uint8_t seed)
        : tls_(tls),
          port_(port),
          group_(filled(seed)),
          room_(group_, static_cast<std::uint8_t>(seed + 1)),
          relay_key_(*RelayKey::from_secret_bytes(filled(static_cast<std::uint8_t>(seed + 2)))) {
        boost::asio::io_context io;
        auto signer = Client::connect(io, tls, port, room_.path(Target::Kind::Signer));
        if (!signer || !signer->send(*room_.auth(unix_now())) || !signer->send(*room_.init())) return;
        const auto made = signer->recv();
        ready_ = made && made->text && made->as_text() == "OK:room made";
    }

    bool ready() const noexcept { return ready_; }

    std::optional<std::chrono::milliseconds> come_back(const std::string& from) {
        if (!ready_) return std::nullopt;
        const auto began = std::chrono::steady_clock::now();
        boost::asio::io_context signer_io, requester_io;
        auto signer = Client::connect(signer_io, tls_, port_, room_.path(Target::Kind::Signer), from);
        if (!signer || !signer->send(*room_.auth(unix_now()))) return std::nullopt;
        ++count_;
        ByteArray<32> nonce = filled(0x73);
        nonce[0] = static_cast<std::uint8_t>(count_);
        nonce[1] = static_cast<std::uint8_t>(count_ >> 8);
        const crypto::Bytes request(1024, static_cast<std::uint8_t>(count_)),
            answer(1024, static_cast<std::uint8_t>(~count_));
        auto requester = Client::connect(requester_io, tls_, port_, room_.path(Target::Kind::Requester));
        if (!requester || !requester->send(*room_.token(relay_key_, unix_now(), nonce)) || !requester->send(request)) {
            return std::nullopt;
        }
        const auto asked = signer->recv();
        if (!asked || asked->bytes != request || !signer->send(answer)) return std::nullopt;
        const auto answered = requester->recv();
        if (!answered || answered->bytes != answer) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }

private:
    boost::asio::ssl::context& tls_;
    std::uint16_t port_;
    TestGroup group_;
    TestRoom room_;
    RelayKey relay_key_;
    int count_ = 0;
    bool ready_ = false;
};

// The relay's limits for setup_channels_from_many_networks: a 64 MiB
// budget for connections (and 2 MiB for the refusals told at once), 1 MiB
// each for rooms and tokens, every per-address limit at its default.
inline std::vector<std::string> setup_flood_limits() {
    return {"--max-memory", std::to_string(66u << 20), "--max-room-memory", std::to_string(1u << 20),
            "--max-token-memory", std::to_string(1u << 20)};
}

// Setup channels from many networks, each address within its share: 40
// pairs from 36 addresses, each in a /16 of its own, join as far as the
// joined quarter takes them, each end then starting a 250,000-byte message
// it never finishes; once they are through, 160 ends alone from 160
// addresses of 80 /16s, each holding a 1 KiB message for the end that
// doesn't come. The floods' own tallies (relay_client.py's JSON).
struct SetupFlood {
    std::string pairs, alone;
};

inline SetupFlood setup_channels_from_many_networks(const RelayProcess& relay, const std::string& ca_file,
                                                    const std::filesystem::path& stop) {
    SetupFlood out;
    // The pairs first, held until the ends alone let go.
    Flooding pairs([&](const std::filesystem::path& joined) {
        out.pairs = python_flood(relay, ca_file, "pairs",
                                 {{"FLOOD_KIND", "unfinished"}, {"FLOOD_PAIRS", "40"}, {"FLOOD_ADDRESSES", "36"},
                                  {"FLOOD_SIZE", "250000"}, {"FLOOD_NETWORKS", "1"}},
                                 joined);
    });
    pairs.wait_sent(std::chrono::seconds(120));
    out.alone = python_flood(relay, ca_file, "flood",
                             {{"FLOOD_CLIENTS", "160"}, {"FLOOD_MESSAGES", "1"}, {"FLOOD_SIZE", "1024"},
                              {"FLOOD_NETWORKS", "1"}},
                             stop);
    pairs.stop();
    return out;
}

// Honest traffic idle and then beside a flood, on one relay: `samples`
// rounds of HonestTraffic's exchanges and a member of a known room
// coming back from a network of its own (127.201.x.1), `gap` apart, idle;
// then the flood (given a stop file: it creates STOP.sent once it has
// sent all it will, and lets go once STOP exists) on its own thread, and
// once it is in place, as many rounds beside it; with `within`, an
// exchange slower than that counts as not served.
struct ReturningBeside {
    bool ready = false;
    HonestFigures idle, flood;
    Timings returning_idle, returning_flood;
    bool flood_went_on = false;  // the flood still held on after the rounds
};

inline ReturningBeside returning_beside(RelayProcess& relay, boost::asio::ssl::context& tls,
                                     const std::function<void(const std::filesystem::path& stop)>& flood,
                                     int samples = 5, std::chrono::milliseconds gap = std::chrono::seconds(1),
                                     std::optional<std::chrono::milliseconds> within = std::nullopt) {
    ReturningBeside out;
    HonestTraffic honest(tls, relay.port());
    if (within) honest.serve_within(*within);
    ReturningSigner member(tls, relay.port(), 0x74);
    out.ready = honest.ready() && member.ready();
    if (!out.ready) return out;
    int returned = 0;
    const auto rounds = [&](Timings& returning) {
        for (int i = 0; i < samples; ++i) {
            honest.sample();
            auto back = member.come_back("127.201." + std::to_string(returned++ % 250) + ".1");
            if (back && within && *back > *within) back.reset();
            returning.taken.push_back(back);
            std::this_thread::sleep_for(gap);
        }
    };
    rounds(out.returning_idle);
    out.idle = honest.figures();
    honest.clear();
    Flooding flooding(flood);
    flooding.wait_sent(std::chrono::seconds(240));
    rounds(out.returning_flood);
    out.flood = honest.figures();
    out.flood_went_on = flooding.going();
    return out;
}

}  // namespace relvo_relay_testing
