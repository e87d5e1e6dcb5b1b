// relvo-relay as a process on loopback TLS, driven by the relay tests'
// client (Boost.Beast):
// - Relay_Messages/SIZE: a requester sends batches of 64 messages of SIZE
//   bytes into a room, a signer (on its own thread) takes them in; items are
//   messages relayed.
// - Relay_IdleConnections: the relay's resident memory before and after
//   4,000 signers have signed in to rooms and gone quiet; the counters give
//   the bytes per connection and how many such connections fit in 1 GiB
//   beside the relay's own start-up memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using brevant_bench::require;
using relvo_relay::Target;
using relvo_relay_testing::Client;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TestCa;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;
using relvo_relay_testing::unix_now;



const TestCa& test_ca() {
    static const TestCa ca;
    return ca;
}

// One relay, one room with a signer and a requester in it; each client has
// an io_context of its own so that each may run on its own thread.
struct Room {
    Room() : relay(test_ca()), group(0x71), room(group, 0x72), tls(relvo_relay_testing::client_tls(test_ca().ca())) {
        signer = Client::connect(signer_io, *tls, relay.port(), room.path(Target::Kind::Signer));
        require(signer && signer->send(*room.auth(unix_now())) && signer->send(*room.init()),
                "the signer signs in and makes the room");
        const auto made = signer->recv();
        require(made && made->text && made->as_text() == "OK:room made", "the room is made");
        const auto relay_key = *relvo_relay_testing::RelayKey::from_secret_bytes(relvo_relay_testing::filled(0x73));
        requester = Client::connect(requester_io, *tls, relay.port(), room.path(Target::Kind::Requester));
        require(requester && requester->send(*room.token(relay_key, unix_now(), relvo_relay_testing::filled(1))),
                "the requester signs in");
        // The requester is in once its first message reaches the signer.
        const crypto::Bytes hello{'h', 'i'};
        require(requester->send(hello), "the requester greets");
        const auto heard = signer->recv();
        require(heard && heard->bytes == hello, "the signer hears the requester");
    }
    RelayProcess relay;
    TestGroup group;
    TestRoom room;
    std::unique_ptr<boost::asio::ssl::context> tls;
    boost::asio::io_context signer_io, requester_io;
    std::unique_ptr<Client> signer, requester;
};

Room& shared_room() {
    static Room r;
    return r;
}

void Relay_Messages(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr int kBatch = 64;
    Room& r = shared_room();
    const crypto::Bytes message(size, 0x5a);
    for (auto _ : state) {
        bool all = true;
        std::thread taker([&] {
            for (int i = 0; i < kBatch; ++i) {
                const auto m = r.signer->recv();
                if (!m || m->bytes.size() != size) all = false;
            }
        });
        for (int i = 0; i < kBatch; ++i) require(r.requester->send(message), "the requester sends");
        taker.join();
        require(all, "the signer takes every message");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}
BENCHMARK(Relay_Messages)->Arg(1024)->Arg(256 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void Relay_IdleConnections(benchmark::State& state) {
    constexpr int kConnections = 4000;
    constexpr int kRooms = 100;
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
    require(l.rlim_cur > kConnections + 100, "enough descriptors for the connections");

    for (auto _ : state) {
        RelayProcess relay(test_ca(), {"--max-connections-per-address", std::to_string(kConnections * 2),
                                        "--max-rooms-per-address", std::to_string(kRooms)});
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        boost::asio::io_context io;
        std::deque<TestGroup> groups;
        std::deque<TestRoom> rooms;
        std::vector<std::unique_ptr<Client>> conns;
        // The rooms are made first, each by a connection that stays.
        for (int i = 0; i < kRooms; ++i) {
            groups.emplace_back(static_cast<std::uint8_t>(i + 1));
            rooms.emplace_back(groups.back(), static_cast<std::uint8_t>(i + 101));
            auto c = Client::connect(io, *tls, relay.port(), rooms.back().path(Target::Kind::Signer));
            require(c && c->send(*rooms.back().auth(unix_now())) && c->send(*rooms.back().init()),
                    "a room is made");
            const auto made = c->recv();
            require(made && made->as_text() == "OK:room made", "the relay made the room");
            conns.push_back(std::move(c));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t before = relvo_relay_testing::resident_bytes(relay.pid());
        for (int i = kRooms; i < kConnections; ++i) {
            const TestRoom& room = rooms[static_cast<std::size_t>(i % kRooms)];
            auto c = Client::connect(io, *tls, relay.port(), room.path(Target::Kind::Signer));
            require(c && c->send(*room.auth(unix_now())), "a signer signs in");
            conns.push_back(std::move(c));
        }
        // Signed in: the last one's message reaches another member.
        const crypto::Bytes ping{'p'};
        require(conns.back()->send(ping), "the last signer sends");
        const auto heard = conns[static_cast<std::size_t>((kConnections - 1) % kRooms)]->recv();
        require(heard && heard->bytes == ping, "the room's first signer hears it");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::size_t after = relvo_relay_testing::resident_bytes(relay.pid());
        const double per = static_cast<double>(after - before) / (kConnections - kRooms);
        state.counters["relay_rss_MiB_before"] = static_cast<double>(before) / (1 << 20);
        state.counters["relay_rss_MiB_after"] = static_cast<double>(after) / (1 << 20);
        state.counters["bytes_per_connection"] = per;
        state.counters["connections_in_1GiB"] = (static_cast<double>(1u << 30) - static_cast<double>(before)) / per;
    }
}
BENCHMARK(Relay_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
