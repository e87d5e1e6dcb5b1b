// relvo-relay as a process on loopback TLS, driven by the relay tests'
// client (Boost.Beast) and their floods (relay_client.py). The relays that
// floods of memory are run against let an address have as many
// connections in the making and as many side-band queries as it likes
// (flood_args), so that a few addresses spend what is measured:
// - Relay_Messages/SIZE: a requester sends batches of 64 messages of SIZE
//   bytes into a room, a signer (on its own thread) takes them in; items are
//   messages relayed.
// - Relay_IdleConnections: the relay's resident memory before and after
//   4,000 signers have signed in to rooms and gone quiet: bytes per
//   connection, against what the relay books for one (its state; its
//   socket's buffers are the kernel's memory).
// - Relay_Rooms: 500 rooms with 64 registrations each: the relay's
//   resident memory per room with its registrations (all held in
//   memory), the store's file per room once the relay has stopped, and
//   the time per room or registration, each on the disk before it is
//   answered.
// - Relay_StoreRegistration: one registration kept by the store, on the
//   disk before the call returns.
// - Relay_Flood/KIND: the relay's peak resident memory under one flood,
//   with a 64 MiB budget (16 MiB for rooms' floods), and the slowest of five request-and-answer
//   exchanges of a signer and requester already in a room meanwhile:
//   0 holding ends, 1 joined ends with unfinished messages, 2 slow
//   readers, 3 rooms with full registrations, 4 rooms and tokens left
//   behind (rooms with 64 registrations from 8 addresses, 2,048 tokens
//   from each of 4, their makers gone), then as many new connections as
//   get in (counter new_connections_let_in).
// - Relay_FloodDefaultBudget/KIND: each flood against the relay with its
//   default limits, from enough addresses to spend the whole budget (more
//   than the budget over an address's share), beside the same exchanges:
//   the relay's whole memory under it. 0 holding ends, 160 addresses; 1
//   joined ends with unfinished messages, 2,400 from 80 addresses; 2 slow
//   readers, 600 from 60 addresses; 3 rooms with full registrations, 64
//   from each of 72 addresses, each room's connection staying open; 4 the
//   rooms alone at an address's share, from 2 addresses allowed 2,000 rooms
//   each; 5 rooms and tokens left behind, rooms with 64 registrations,
//   64 from each of 64 addresses, and 2,048 tokens from each of 36
//   addresses (more than their shares hold), then as many new connections
//   as get in. The flood's own tally (how the relay closed or answered it)
//   goes to standard error.
// - Relay_ConnectionStates/KIND: the relay's resident memory for 2,000
//   connections from one address in one state, per connection: 0 in the
//   middle of a handshake with the largest ClientHello it takes; 1 that
//   handshake complete and a setup channel joined; 2 (per pair of a setup
//   channel, 1,000 pairs) a 256 KiB message sent to an end that doesn't
//   read, its write blocked.
// - Relay_HandshakeFlood/KIND/LIMITS: the floods of a TLS client, beside
//   the same exchanges, at LIMITS 0 the default limits, 1 the README's rule
//   for a 256 MiB ceiling (a 192 MiB budget, 4 MiB an address), from 52
//   addresses: 0 connections whose first 9 bytes declare a 131,396-byte
//   ClientHello and then nothing, 64 an address; 1 ClientHellos carrying
//   9,300 OCSP responders (131 KB), 64 from each of 10 addresses, each
//   kept in a setup channel if its handshake completes; 2 the largest
//   hello the relay takes, handshakes complete and kept in setup
//   channels; 3 the same hellos with handshakes left unfinished; 4 three
//   rounds of 24 setup channels whose one end sends 36 × 256 KiB to the
//   other, which doesn't read, closed and replaced once the relay ended
//   them; 5 first hellos without a key share (which would need a second
//   hello), each going on, if answered, with 96 KiB of a second hello
//   declaring 131,392 bytes; 6 and 7 opening requests whose body never
//   ends (6 a chunk-size line, 7 a trailer), 320 MiB sent on each of four
//   connections from two addresses (two from one at the 256 MiB ceiling).
// - Relay_RegistrationFlood/LIMITS: honest traffic idle and beside a flood
//   of registrations that don't verify, from a group of the flood's own
//   whose room was initialised and moved 63 times: 200 signer connections
//   in its live room from 4 addresses, each sending eight registrations
//   at a time that no room of the group endorsed. LIMITS 0: the default
//   limits; 1: the side-band query limits lifted, so that every
//   registration is checked. Counters: a fresh exchange (a new
//   requester's token, its 1 KiB request and the signer's 1 KiB answer;
//   the median of 5), the rate of 1 KiB messages from a requester to a
//   signer in a room in use (batches of 64 for 3 s), each idle and under
//   the flood with the ratio of the two, and what the flood had answered.
// - Relay_UnprovenFlood/KIND: honest traffic (honest.hpp's fresh exchange,
//   new request and kept pair, and a member of a known room coming back
//   from a network of its own) idle and beside connections that prove
//   nothing, in the same run: 0 pending signers from 256 /64s of one IPv6
//   /48, 1 setup channels from many networks joined with unfinished
//   messages and alone, 2 signers of rooms nobody makes, 8 from one address
//   of each of 256 /24s of 10/8, each /24 in a /16 of its own, opened again
//   as soon as the relay ends them (counter flood_openings_per_s).
//   Counters: each exchange's median and slowest (and an untouched
//   address's TLS setup), idle and under the flood, and their ratios.
// - Relay_WriteFlood/KIND: honest traffic idle and beside a flood of
//   durable writes, against the relay's default limits, in one run: a
//   fresh exchange (a new group founds its room, then a new requester's
//   1 KiB request is answered), a new request (a new requester into a room
//   kept since the start) and the kept pair's exchange, sampled every 2 s
//   (idle: 5 samples); counters their median and slowest, idle and beside
//   the flood, and the ratios. KIND 0 and 1: new rooms, each with 64
//   registrations that verify, from 8 and from 64 IPv4 /16s (16 s);
//   2 and 3: each of 32 and 64 addresses of one /24 moving a group of its
//   own between two rooms, a later epoch each time (16 s); 4: 4,032 groups
//   made from 64 addresses (the write limits lifted for it) and left,
//   forgotten by expiry (idle time 30 s) while sampled (40 s); 5: rooms,
//   each with 64 registrations, from 1,024 addresses, 4 of each of 256
//   /16s of 10/8, each within its limits (a burst of 32, then one a
//   second) on a connection of its own (16 s). An untouched address's TLS
//   setup is sampled with the rest; 2 and 5 run in a network namespace of
//   their own (root). The flood's clients run in a process of their own
//   (the benchmark run again). What the flood was answered goes to
//   standard error; beside the flood (but 4), the relay's processors busy
//   (relay_cores_busy, on average; _most, its busiest second).
// - Relay_Turns/REMEMBERED: the turns of the relay's shared work (the hub's
//   events, the checks, the entry, the door), a piece pushed and taken with
//   256 networks waiting one each, after REMEMBERED other networks had one
//   taken each; counter the slowest take (a sweep of what networks had).
// - Relay_DoorFlood/KIND: honest traffic as Relay_UnprovenFlood's, idle and
//   beside signers that prove themselves and come again: each signs in to
//   a room its address made, closes once the relay has taken its
//   authentication and opens again at once, at the default limits. 0: one
//   /16, 8 from one address of each of 64 /24s of 127.5/16; 1: a crowd, 4
//   from one address of each of 256 /16s of 10/8 (a network of the
//   benchmark's own, root). Counters as Relay_UnprovenFlood's, the
//   openings let in and not a second, and the relay's processors busy
//   beside the flood (relay_cores_busy, on average; _most, its busiest
//   second).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "relvo_relay/limits.hpp"
#include "relvo_relay/store.hpp"
#include "relvo_relay_testing/client.hpp"
#include "../apps/relvo-relay/src/server_state.hpp"
#include "relvo_relay_testing/handshakes.hpp"
#include "relvo_relay_testing/honest.hpp"
#include "relvo_relay_testing/load.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"
#include "relvo_relay_testing/unproven.hpp"

namespace {

using brevant_bench::require;
using relvo_relay::Target;
using relvo_relay_testing::Client;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TestCa;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;
using relvo_relay_testing::unix_now;

// Where the parts of a flood benchmark run. A flood comes from other
// machines; run here, its own clients (a thousand threads doing TLS and
// signing) would take the processors the relay and the honest devices run
// on, and a device's exchange would wait for the scheduler, not for the
// relay. With 8 processors or more each part keeps to its own: the relay
// (and what it starts) to the first half, the honest devices to the next
// one, the flood's clients to the rest. With fewer, all share them.
enum class Part { relay, honest, flood };

// The processors the benchmark was given, read once before any part is
// placed.
const cpu_set_t& given_cpus() {
    static const cpu_set_t given = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        require(sched_getaffinity(0, sizeof set, &set) == 0, "the benchmark's processors are known");
        return set;
    }();
    return given;
}

// Whether each part keeps to processors of its own.
bool parts_placed() { return CPU_COUNT(&given_cpus()) >= 8; }

// Keeps the calling thread (and the threads and processes it starts
// afterwards) to the part's processors.
void keep_to(Part part) {
    if (!parts_placed()) return;
    const cpu_set_t& given = given_cpus();
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &given)) cpus.push_back(c);
    const std::size_t half = cpus.size() / 2;
    const std::size_t from = part == Part::relay ? 0 : part == Part::honest ? half : half + 1;
    const std::size_t to = part == Part::relay ? half : part == Part::honest ? half + 1 : cpus.size();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = from; i < to; ++i) CPU_SET(cpus[i], &set);
    require(sched_setaffinity(0, sizeof set, &set) == 0, "the part keeps to its processors");
}

// Gives the calling thread back every processor the benchmark was given.
void keep_to_all() {
    const cpu_set_t& given = given_cpus();
    require(sched_setaffinity(0, sizeof given, &given) == 0, "the benchmark has its processors back");
}

// The floods come from a few addresses, each with as many connections in
// the making, and as many side-band queries, as it likes: what is measured
// is what the relay holds for them.
std::vector<std::string> flood_args(std::vector<std::string> args) {
    args.insert(args.end(), {"--max-unproven-per-address", "100000", "--max-queries-per-connection", "1000000000",
                             "--max-queries-per-address", "1000000000", "--max-writes-at-once", "1000000000",
                             "--max-moves-at-once", "1000000000"});
    return args;
}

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

// The turns every piece of the relay's shared work takes (the hub's events,
// the checks, the entry and the door): a piece pushed and taken with a
// crowd of 256 networks waiting, one each, as beside a write flood, while
// what networks had lately is remembered for RANGE networks more with
// nothing in hand. Counters: the slowest single take (once a half-life it
// sweeps what is remembered).
void Relay_Turns(benchmark::State& state) {
    relvo_relay::Turns<int> turns;
    const auto wide = [](int n) {
        return relvo_relay::ipv4_address({static_cast<std::uint8_t>(1 + n / 256), static_cast<std::uint8_t>(n % 256), 0, 1});
    };
    for (int n = 0; n < state.range(0); ++n) {
        turns.push(wide(1000 + n), n);
        require(turns.pop().has_value(), "a piece is taken");
    }
    for (int n = 0; n < 256; ++n) turns.push(wide(n), n);
    double slowest = 0;
    int next = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        turns.push(wide(next++ % 256), 0);
        benchmark::DoNotOptimize(turns.pop());
        slowest = std::max(slowest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["slowest_us"] = slowest;
    state.counters["remembered"] = static_cast<double>(turns.remembered());
}
BENCHMARK(Relay_Turns)->Arg(0)->Arg(16'384)->Iterations(200'000);

void enough_files(std::size_t want) {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
    require(l.rlim_cur >= want, "enough descriptors for the connections");
}

void Relay_IdleConnections(benchmark::State& state) {
    constexpr int kConnections = 4000;
    constexpr int kRooms = 100;
    enough_files(kConnections + 100);
    for (auto _ : state) {
        RelayProcess relay(test_ca(), {"--max-connections-per-address", std::to_string(kConnections * 2),
                                        "--max-memory-per-address", std::to_string(1ull << 40), "--max-memory",
                                        std::to_string(1ull << 40), "--max-rooms-per-address",
                                        std::to_string(kRooms)});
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
        state.counters["booked_per_connection"] =
            static_cast<double>(relvo_relay::kConnectionCost + relvo_relay::kConnectionAllowance);
        state.counters["booked_state_per_connection"] = static_cast<double>(relvo_relay::kConnectionStateCost);
        // The connections' part of the default budget: less the rooms' and
        // tokens' shares and what the refusals told at once may cost.
        state.counters["connections_in_default_budget"] =
            static_cast<double>(relvo_relay::connection_memory(relvo_relay::Limits{})) /
            static_cast<double>(relvo_relay::kConnectionAdmission);
    }
}
BENCHMARK(Relay_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

void Relay_Rooms(benchmark::State& state) {
    constexpr int kAddresses = 5, kPerAddress = 100;
    for (auto _ : state) {
        relvo_relay_testing::TempDir store;
        RelayProcess relay(test_ca(), flood_args({"--max-rooms-per-address", std::to_string(kPerAddress), "--store",
                                                  store.path().string(), "--max-store-per-address",
                                                  std::to_string(8u << 20)}));
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        const std::atomic<bool> never = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t before = relvo_relay_testing::resident_bytes(relay.pid());
        boost::asio::io_context io;
        const auto began = std::chrono::steady_clock::now();
        const auto made = relvo_relay_testing::make_rooms(io, *tls, relay.port(), kAddresses, kPerAddress, never);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        require(made.rooms == kAddresses * kPerAddress && made.registrations == made.rooms * 64,
                "every room is made with 64 registrations");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::size_t after = relvo_relay_testing::resident_bytes(relay.pid());
        // The store's file once the relay has stopped (its log folded in).
        require(relay.stop() == 0, "the relay stops");
        const auto file = static_cast<double>(std::filesystem::file_size(store.path() / relvo_relay::kStoreFile));
        // In memory, each room made stays with its registrations; booked,
        // the most a new room may take of the store's memory.
        state.counters["bytes_per_room_held"] = static_cast<double>(after - before) / made.rooms;
        state.counters["booked_per_new_room"] = static_cast<double>(relvo_relay::kRoomCost);
        state.counters["store_bytes_per_room_with_64_registrations"] = file / made.rooms;
        state.counters["store_booked_per_room_with_64_registrations"] =
            static_cast<double>(relvo_relay::kStoredRoomCost + 64 * relvo_relay::kStoredRegistrationCost);
        // Each room and registration is on the disk before it is answered.
        state.counters["ms_per_stored_room_or_registration"] =
            seconds * 1000 / (made.rooms + made.registrations);
    }
}
BENCHMARK(Relay_Rooms)->Iterations(1)->Unit(benchmark::kMillisecond);

// One registration kept by the store: decided (under the relay's lock),
// then committed alone by the writer, on the disk before it is answered,
// in a store on the benchmark's temporary folder. The commit is the
// writer's, without the lock; under load many go in one commit.
void Relay_StoreRegistration(benchmark::State& state) {
    relvo_relay_testing::TempDir dir;
    relvo_relay::Limits limits;
    limits.store_per_address = limits.store;
    auto store = relvo_relay::Store::open(dir.path(), limits);
    require(store.has_value(), "the store opens");
    relvo_relay::Store& s = **store;
    const auto commit = [&] {
        const auto writes = s.take();
        const bool held = s.commit(writes);
        s.written(writes, held);
        return held;
    };
    const relvo_relay_testing::TestGroup group(0x41);
    const relvo_relay_testing::TestRoom room(group, 0x42);
    require(s.add_room(room.id, group.output, *room.init(), relvo_relay::Address{}, 0).put == relvo_relay::Put::Done &&
                commit(),
            "the room is kept");
    // The store takes the key as given; the frame's bytes are what it keeps.
    const crypto::Bytes frame(relvo_relay::frames::kRegistrationSize, 0x5a);
    std::uint64_t n = 0;
    for (auto _ : state) {
        relvo_relay::frames::Key33 key{};
        key[0] = 0x02;
        for (int b = 0; b < 8; ++b) key[1 + b] = static_cast<std::uint8_t>(++n >> (8 * b));
        benchmark::DoNotOptimize(s.add_registration(room.id, key, frame, relvo_relay::Address{}));
        benchmark::DoNotOptimize(commit());
    }
}
BENCHMARK(Relay_StoreRegistration)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// One flood beside the exchange; the counters of what it showed.
void report(benchmark::State& state, const relvo_relay_testing::Beside& b, std::size_t budget) {
    require(b.ready, "the well-behaved signer and requester get in");
    std::chrono::milliseconds slowest{0};
    for (const auto& e : b.exchanges) {
        require(e.has_value(), "every exchange goes through during the flood");
        slowest = std::max(slowest, *e);
    }
    state.counters["budget_MiB"] = static_cast<double>(budget) / (1 << 20);
    state.counters["relay_rss_MiB_before"] = static_cast<double>(b.before) / (1 << 20);
    state.counters["relay_rss_MiB_peak"] = static_cast<double>(b.peak) / (1 << 20);
    state.counters["slowest_exchange_ms"] = static_cast<double>(slowest.count());
}

relvo_relay_testing::Beside python_flood(RelayProcess& relay, const std::string& scenario,
                                         const std::map<std::string, std::string>& settings,
                                         std::string* tally = nullptr) {
    auto tls = relvo_relay_testing::client_tls(test_ca().ca());
    return relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path& stop) {
        auto out = relvo_relay_testing::python_flood(relay, test_ca().ca().string(), scenario, settings, stop);
        if (tally) *tally = std::move(out);
    });
}

std::string tally_of(const relvo_relay_testing::RoomsMade& made) {
    std::string out = "{\"rooms\": " + std::to_string(made.rooms) +
                      ", \"registrations\": " + std::to_string(made.registrations) +
                      ", \"failures\": " + std::to_string(made.failures) + ", \"refusals\": {";
    bool first = true;
    for (const auto& [why, n] : made.refusals) {
        out += (first ? "\"" : ", \"") + why + "\": " + std::to_string(n);
        first = false;
    }
    return out + "}}";
}

// Tokens, then rooms, left behind from addresses spread over `threads`
// threads, then new connections until one is refused: the flood's tally.
std::string leave_behind(RelayProcess& relay, int token_addresses, int room_addresses, int connections,
                         int threads, int& let_in) {
    std::vector<relvo_relay_testing::TokensLeft> tokens(static_cast<std::size_t>(threads));
    std::vector<relvo_relay_testing::RoomsMade> rooms(static_cast<std::size_t>(threads));
    // Each thread with a client context and addresses of its own.
    const auto on_threads = [&](int addresses, const auto& work) {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                auto tls = relvo_relay_testing::client_tls(test_ca().ca());
                boost::asio::io_context io;
                work(static_cast<std::size_t>(t), io, *tls, addresses / threads, t * (addresses / threads));
            });
    };
    on_threads(token_addresses, [&](std::size_t i, auto& io, auto& tls, int count, int first) {
        tokens[i] = relvo_relay_testing::leave_tokens(io, tls, relay.port(), count, 2048, first);
    });
    on_threads(room_addresses, [&](std::size_t i, auto& io, auto& tls, int count, int first) {
        const std::atomic<bool> never = false;
        rooms[i] = relvo_relay_testing::make_rooms(io, tls, relay.port(), count, 64, never, nullptr, first);
    });
    auto tls = relvo_relay_testing::client_tls(test_ca().ca());
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Client>> kept;
    let_in = relvo_relay_testing::connections_let_in(io, *tls, relay.port(), connections, kept);
    relvo_relay_testing::RoomsMade all;
    int taken = 0, failures = 0;
    std::map<std::string, int> refused;
    for (const auto& m : rooms) {
        all.rooms += m.rooms;
        all.registrations += m.registrations;
        all.failures += m.failures;
        for (const auto& [why, n] : m.refusals) all.refusals[why] += n;
    }
    for (const auto& t : tokens) {
        taken += t.taken;
        failures += t.failures;
        for (const auto& [why, n] : t.refusals) refused[why] += n;
    }
    std::string out = "{\"rooms\": " + tally_of(all) + ", \"tokens_taken\": " + std::to_string(taken) +
                      ", \"token_failures\": " + std::to_string(failures) + ", \"token_refusals\": {";
    bool first = true;
    for (const auto& [why, n] : refused) {
        out += (first ? "\"" : ", \"") + why + "\": " + std::to_string(n);
        first = false;
    }
    return out + "}, \"new_connections_let_in\": " + std::to_string(let_in) + "}";
}

void Relay_Flood(benchmark::State& state) {
    const auto kind = state.range(0);
    // Rooms are made slowly (65 signatures each): a smaller budget for them.
    const std::size_t budget = kind == 3 ? 16u << 20 : 64u << 20;
    for (auto _ : state) {
        std::vector<std::string> args = {"--max-memory", std::to_string(budget)};
        if (kind == 3) args.insert(args.end(), {"--max-store-per-address", std::to_string(2u << 20),
                                                "--max-room-memory", std::to_string(budget / 2),
                                                "--max-rooms-per-address", "1000"});
        if (kind == 4) args.push_back("--wake-refusals");
        RelayProcess relay(test_ca(), flood_args(args));
        relvo_relay_testing::Beside b;
        if (kind == 0) {
            b = python_flood(relay, "flood", {{"FLOOD_CLIENTS", "500"}});
        } else if (kind == 1) {
            b = python_flood(relay, "pairs", {{"FLOOD_KIND", "unfinished"}, {"FLOOD_PAIRS", "240"},
                                              {"FLOOD_ADDRESSES", "8"}});
        } else if (kind == 2) {
            b = python_flood(relay, "pairs", {{"FLOOD_KIND", "slow"}, {"FLOOD_PAIRS", "200"},
                                              {"FLOOD_ADDRESSES", "8"}, {"FLOOD_SIZE", "131072"},
                                              {"FLOOD_COUNT", "4"}});
        } else if (kind == 4) {
            auto tls = relvo_relay_testing::client_tls(test_ca().ca());
            int let_in = 0;
            std::string tally;
            b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
                tally = leave_behind(relay, 4, 8, 400, 1, let_in);
            });
            std::fprintf(stderr, "Relay_Flood/4: %s\n", tally.c_str());
            state.counters["new_connections_let_in"] = let_in;
        } else {
            auto tls = relvo_relay_testing::client_tls(test_ca().ca());
            int rooms = 0;
            b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
                auto flood_tls = relvo_relay_testing::client_tls(test_ca().ca());
                const std::atomic<bool> never = false;
                boost::asio::io_context io;
                rooms = relvo_relay_testing::make_rooms(io, *flood_tls, relay.port(), 20, 1000, never).rooms;
            });
            state.counters["rooms_made"] = rooms;
        }
        report(state, b, budget);
    }
}
BENCHMARK(Relay_Flood)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void Relay_FloodDefaultBudget(benchmark::State& state) {
    const auto kind = state.range(0);
    enough_files(6000);
    for (auto _ : state) {
        std::vector<std::string> args;
        if (kind == 4) args = {"--max-rooms-per-address", "2000"};
        if (kind == 5) args = {"--wake-refusals"};
        RelayProcess relay(test_ca(), flood_args(args));
        relvo_relay_testing::Beside b;
        std::string tally;
        if (kind == 0) {
            b = python_flood(relay, "flood", {{"FLOOD_CLIENTS", "160"}}, &tally);
        } else if (kind == 1) {
            b = python_flood(relay, "pairs", {{"FLOOD_KIND", "unfinished"}, {"FLOOD_PAIRS", "1200"},
                                              {"FLOOD_ADDRESSES", "80"}},
                             &tally);
        } else if (kind == 2) {
            // Each end sends more than the kernel's buffers take (the
            // relay's socket's, up to 4 MiB, and the reader's).
            b = python_flood(relay, "pairs", {{"FLOOD_KIND", "slow"}, {"FLOOD_PAIRS", "300"},
                                              {"FLOOD_ADDRESSES", "60"}, {"FLOOD_SIZE", "262144"},
                                              {"FLOOD_COUNT", "24"}},
                             &tally);
        } else if (kind == 5) {
            int let_in = 0;
            auto tls = relvo_relay_testing::client_tls(test_ca().ca());
            b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
                tally = leave_behind(relay, 36, 64, 4800, 4, let_in);
            });
            state.counters["new_connections_let_in"] = let_in;
        } else {
            // On one thread per four addresses: a kept connection the relay
            // hears nothing from is closed after its idle time (300 s), so
            // the rooms are made well within it.
            const int addresses = kind == 3 ? 72 : 2, per_address = kind == 3 ? 64 : 2000;
            const int threads = kind == 3 ? 4 : 2;
            auto tls = relvo_relay_testing::client_tls(test_ca().ca());
            std::vector<boost::asio::io_context> ios(static_cast<std::size_t>(threads));
            std::vector<std::vector<std::unique_ptr<Client>>> kept(static_cast<std::size_t>(threads));
            std::vector<relvo_relay_testing::RoomsMade> made(static_cast<std::size_t>(threads));
            b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
                const std::atomic<bool> never = false;
                std::vector<std::jthread> makers;
                for (int t = 0; t < threads; ++t)
                    makers.emplace_back([&, t] {
                        const auto i = static_cast<std::size_t>(t);
                        auto flood_tls = relvo_relay_testing::client_tls(test_ca().ca());
                        made[i] = relvo_relay_testing::make_rooms(ios[i], *flood_tls, relay.port(),
                                                                  addresses / threads, per_address, never,
                                                                  kind == 3 ? &kept[i] : nullptr,
                                                                  t * (addresses / threads));
                    });
            });
            relvo_relay_testing::RoomsMade all;
            for (const auto& m : made) {
                all.rooms += m.rooms;
                all.registrations += m.registrations;
                all.failures += m.failures;
                for (const auto& [why, n] : m.refusals) all.refusals[why] += n;
            }
            tally = tally_of(all);
        }
        std::fprintf(stderr, "Relay_FloodDefaultBudget/%d: %s\n", static_cast<int>(kind), tally.c_str());
        report(state, b, relvo_relay::Limits{}.memory);
    }
}
BENCHMARK(Relay_FloodDefaultBudget)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

void Relay_ConnectionStates(benchmark::State& state) {
    const auto kind = state.range(0);
    constexpr int kConnections = 2000;
    enough_files(kConnections + 200);
    for (auto _ : state) {
        RelayProcess relay(test_ca(), flood_args({"--max-connections-per-address", std::to_string(kConnections * 2),
                                                  "--max-memory-per-address", std::to_string(1ull << 40),
                                                  "--max-memory", std::to_string(1ull << 40), "--auth-time", "120"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::size_t before = relvo_relay_testing::resident_bytes(relay.pid());
        const std::string from = relvo_relay_testing::flood_address(0);
        std::vector<int> fds;
        std::vector<std::unique_ptr<relvo_relay_testing::TlsConnection>> conns;
        const relvo_relay_testing::TlsClients largest(relvo_relay_testing::kLargestAdmittedHello);
        const relvo_relay_testing::TlsClients plain(relvo_relay_testing::HelloShape{});
        int counted = kConnections;
        if (kind == 0) {
            const auto hello = largest.hello();
            for (int i = 0; i < kConnections; ++i) {
                const int fd = relvo_relay_testing::tcp_to_relay(from, relay.port());
                require(fd >= 0 && ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(hello.size()),
                        "a hello is sent");
                fds.push_back(fd);
            }
        } else if (kind == 1) {
            std::string target;
            for (int i = 0; i < kConnections; ++i) {
                auto c = relvo_relay_testing::TlsConnection::open(largest, from, relay.port());
                if (i % 2 == 0) target = relvo_relay_testing::setup_target(i);
                require(c && c->upgrade(target), "a setup end opens");
                conns.push_back(std::move(c));
            }
        } else {
            counted = kConnections / 2;
            const std::vector<unsigned char> message(256 * 1024, 0x44);
            for (int i = 0; i < counted; ++i) {
                const std::string target = relvo_relay_testing::setup_target(i);
                auto reader = relvo_relay_testing::TlsConnection::open(plain, from, relay.port(), 4096);
                auto sender = relvo_relay_testing::TlsConnection::open(plain, from, relay.port());
                require(reader && sender && reader->upgrade(target) && sender->upgrade(target),
                        "a setup channel opens");
                require(sender->frame(0x2, message), "the message is sent");
                conns.push_back(std::move(reader));
                conns.push_back(std::move(sender));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        const std::size_t after = relvo_relay_testing::resident_bytes(relay.pid());
        state.counters["relay_rss_MiB_before"] = static_cast<double>(before) / (1 << 20);
        state.counters["relay_rss_MiB_after"] = static_cast<double>(after) / (1 << 20);
        state.counters[kind == 2 ? "bytes_per_pair" : "bytes_per_connection"] =
            static_cast<double>(after - before) / counted;
        state.counters["booked_state_per_connection"] = static_cast<double>(relvo_relay::kConnectionStateCost);
        for (int fd : fds) ::close(fd);
    }
}
BENCHMARK(Relay_ConnectionStates)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void Relay_HandshakeFlood(benchmark::State& state) {
    const auto kind = state.range(0);
    const bool defaults = state.range(1) == 0;
    constexpr int kAddresses = 52;
    enough_files(6000);
    for (auto _ : state) {
        const std::size_t budget = defaults ? relvo_relay::Limits{}.memory : 192u << 20;
        RelayProcess relay(test_ca(), flood_args(defaults ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"--max-memory", std::to_string(budget),
                                                                                     "--max-memory-per-address",
                                                                                     std::to_string(4u << 20)}));
        const int per_address = defaults ? 64 : 16;
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        std::string tally;
        const auto b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path& stop) {
            using namespace relvo_relay_testing;
            if (kind == 0) {
                const auto f = declared_hellos(relay.port(), kAddresses, 64, std::chrono::seconds(30), &stop);
                tally = std::to_string(f.opened) + " opened, " + std::to_string(f.ended) + " ended, the slowest after " +
                        std::to_string(f.slowest.count()) + " ms";
            } else if (kind == 1 || kind == 2) {
                const auto f = kind == 1 ? handshakes(relay.port(), HelloShape{9300, 0}, 10, 64, true, &stop)
                                         : handshakes(relay.port(), kLargestAdmittedHello, kAddresses, per_address,
                                                      true, &stop);
                tally = std::to_string(f.tried) + " tried, " + std::to_string(f.handshaken) + " handshaken, " +
                        std::to_string(f.upgraded) + " upgraded";
            } else if (kind == 3) {
                tally = std::to_string(unfinished_handshakes(relay.port(), kLargestAdmittedHello, kAddresses,
                                                             per_address, &stop)) +
                        " held unfinished";
            } else if (kind == 5) {
                const auto f = retry_hellos(relay.port(), kAddresses, per_address, &stop);
                tally = std::to_string(f.opened) + " opened, " + std::to_string(f.refused) + " refused at once, " +
                        std::to_string(f.answered) + " answered";
            } else if (kind == 6 || kind == 7) {
                const int connections = defaults ? 4 : 2;
                const auto most = bodies_that_never_end(relay.port(), kind == 6 ? "chunked" : "trailer",
                                                        (connections + 1) / 2, connections, 320u << 20, &stop);
                tally = std::to_string(connections) + " connections, the most body one sent " +
                        std::to_string(most) + " bytes";
            } else {
                const auto f = non_reading(relay.port(), 3, 24, 12, 36, false, std::chrono::seconds(45));
                tally = std::to_string(f.readers) + " readers, " + std::to_string(f.ended) +
                        " ended by the relay, the slowest after " + std::to_string(f.slowest.count()) +
                        " ms; largest send queue " + std::to_string(f.largest_send_queue) + " bytes; " +
                        std::to_string(f.orphans_with_data) + " sockets left holding data";
            }
        });
        std::fprintf(stderr, "Relay_HandshakeFlood/%d/%d: %s\n", static_cast<int>(kind), defaults ? 0 : 1,
                     tally.c_str());
        report(state, b, budget);
    }
}
BENCHMARK(Relay_HandshakeFlood)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct Honest {
    double fresh_ms = 0;
    double frames_per_s = 0;
};

Honest honest_traffic(relvo_relay_testing::WellBehaved& good, boost::asio::ssl::context& tls, std::uint16_t port,
                      std::uint8_t& nonce) {
    using clock = std::chrono::steady_clock;
    Honest out;
    std::vector<double> fresh;
    for (int i = 0; i < 5; ++i) {
        const auto began = clock::now();
        require(relvo_relay_testing::fresh_exchange(good, tls, port, nonce++), "a fresh exchange goes through");
        fresh.push_back(std::chrono::duration<double, std::milli>(clock::now() - began).count());
    }
    std::ranges::sort(fresh);
    out.fresh_ms = fresh[2];
    constexpr int kBatch = 64;
    const crypto::Bytes message(1024, 0x5a);
    long frames = 0;
    const auto began = clock::now();
    while (clock::now() - began < std::chrono::seconds(3)) {
        bool all = true;
        std::thread taker([&] {
            for (int i = 0; i < kBatch; ++i) {
                const auto m = good.signer->recv();
                if (!m || m->bytes.size() != message.size()) all = false;
            }
        });
        for (int i = 0; i < kBatch; ++i) require(good.requester->send(message), "the requester sends");
        taker.join();
        require(all, "the signer takes every message");
        frames += kBatch;
    }
    out.frames_per_s = static_cast<double>(frames) / std::chrono::duration<double>(clock::now() - began).count();
    return out;
}

void Relay_RegistrationFlood(benchmark::State& state) {
    const bool lifted = state.range(0) == 1;
    for (auto _ : state) {
        // The flood's group is moved 63 times before it begins.
        RelayProcess relay(test_ca(), lifted ? std::vector<std::string>{"--max-queries-per-connection", "1000000000",
                                                                        "--max-queries-per-address", "1000000000",
                                                                        "--max-moves-at-once", "64"}
                                             : std::vector<std::string>{"--max-moves-at-once", "64"});
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        std::uint8_t nonce = 0x20;
        Honest idle, under;
        relvo_relay_testing::RegistrationFlood flood;
        double seconds = 0;
        const auto b = relvo_relay_testing::beside(
            relay, *tls,
            [&](const std::filesystem::path& stop) {
                flood = relvo_relay_testing::bad_registrations(relay.port(), test_ca().ca().string(), 4, 50, stop);
            },
            [&](relvo_relay_testing::WellBehaved& good) {
                const auto began = std::chrono::steady_clock::now();
                under = honest_traffic(good, *tls, relay.port(), nonce);
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            },
            [&](relvo_relay_testing::WellBehaved& good) { idle = honest_traffic(good, *tls, relay.port(), nonce); });
        require(b.ready, "the well-behaved signer and requester get in");
        require(flood.group_made && flood.connections == 200, "the flood's group is made and its connections in");
        std::string tally;
        for (const auto& [text, n] : flood.answers) tally.append(" ").append(std::to_string(n)).append(" \"").append(text).append("\"");
        std::fprintf(stderr, "Relay_RegistrationFlood/%d: %ld answered to the flood in %.1f s:%s\n", lifted ? 1 : 0,
                     flood.answered, seconds, tally.c_str());
        state.counters["fresh_exchange_idle_ms"] = idle.fresh_ms;
        state.counters["fresh_exchange_flood_ms"] = under.fresh_ms;
        state.counters["fresh_exchange_ratio"] = under.fresh_ms / idle.fresh_ms;
        state.counters["frames_idle_per_s"] = idle.frames_per_s;
        state.counters["frames_flood_per_s"] = under.frames_per_s;
        state.counters["frame_rate_ratio"] = idle.frames_per_s / under.frames_per_s;
    }
}
BENCHMARK(Relay_RegistrationFlood)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One honest exchange's figures as counters: its median and slowest in ms
// idle and beside the flood, how many were served and failed beside it,
// and the flood's median and slowest over idle's. Idle is floored at 10 ms
// for the ratios: loopback exchanges of a few ms would make noise into
// them. A figure with no sample is -1.
void exchange_counters(benchmark::State& state, const std::string& name, const relvo_relay_testing::Timings& idle,
                       const relvo_relay_testing::Timings& flood) {
    const auto ms = [](const std::optional<std::chrono::milliseconds>& t) {
        return t ? static_cast<double>(t->count()) : -1.0;
    };
    const auto ratio = [](const std::optional<std::chrono::milliseconds>& f,
                          const std::optional<std::chrono::milliseconds>& i) {
        if (!f || !i) return -1.0;
        return static_cast<double>(f->count()) / static_cast<double>(std::max<long>(10, i->count()));
    };
    state.counters[name + "_idle_median_ms"] = ms(idle.median());
    state.counters[name + "_idle_slowest_ms"] = ms(idle.slowest());
    state.counters[name + "_median_ms"] = ms(flood.median());
    state.counters[name + "_slowest_ms"] = ms(flood.slowest());
    state.counters[name + "_served"] = static_cast<double>(flood.served());
    state.counters[name + "_failed"] = static_cast<double>(flood.taken.size() - flood.served());
    state.counters[name + "_median_x"] = ratio(flood.median(), idle.median());
    state.counters[name + "_slowest_x"] = ratio(flood.slowest(), idle.slowest());
}

void honest_counters(benchmark::State& state, const relvo_relay_testing::HonestFigures& idle,
                     const relvo_relay_testing::HonestFigures& flood) {
    exchange_counters(state, "fresh", idle.fresh, flood.fresh);
    exchange_counters(state, "request", idle.request, flood.request);
    exchange_counters(state, "kept", idle.kept, flood.kept);
    exchange_counters(state, "tls", idle.tls, flood.tls);
}

// Connections that prove nothing beside honest traffic, each measured
// idle and under the flood in the same run (7 rounds each, 1 s apart):
// 0 signers of rooms nobody makes, 8 from each of 256 /64s of one IPv6
// /48 (in a network of the benchmark's own), made again 12 s after each
// was made, at the default limits; 1 setup channels from many networks
// (setup_channels_from_many_networks), against a 64 MiB budget; 2 signers
// of rooms nobody makes, 8 from each of 256 /24s of 10/8 in /16s of their
// own, opened again as soon as the relay ends them, at the default limits.
void Relay_UnprovenFlood(benchmark::State& state) {
    const auto kind = state.range(0);
    enough_files(6000);
    for (auto _ : state) {
        std::optional<relvo_relay_testing::OwnNetwork> network;
        if (kind == 0 || kind == 2) {
            network.emplace();
            require(network->ready(), "a network of the benchmark's own");
        }
        keep_to(Part::relay);
        RelayProcess relay(test_ca(), kind == 1 ? relvo_relay_testing::setup_flood_limits() : std::vector<std::string>{});
        keep_to(Part::honest);
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        std::string tally;
        const auto b = relvo_relay_testing::returning_beside(
            relay, *tls,
            [&](const std::filesystem::path& stop) {
                keep_to(Part::flood);
                if (kind == 0) {
                    std::vector<std::string> sources;
                    for (int n = 0; n < 256; ++n) sources.push_back(relvo_relay_testing::v6_in_own_64(n));
                    const auto f = relvo_relay_testing::pending_signers(relay.port(), test_ca().ca().string(), sources,
                                                                        8, stop);
                    tally = std::to_string(f.signed_in) + " signed in, " + std::to_string(f.failed) + " not let in";
                } else if (kind == 2) {
                    std::vector<std::string> sources;
                    for (int n = 0; n < 256; ++n) sources.push_back(relvo_relay_testing::v4_in_ten(n));
                    const auto began = std::chrono::steady_clock::now();
                    const auto f = relvo_relay_testing::reopening_signers(relay.port(), test_ca().ca().string(),
                                                                          sources, 8, stop);
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                    tally = std::to_string(f.signed_in) + " signed in, " + std::to_string(f.failed) +
                            " not let in, in " + std::to_string(seconds) + " s";
                    state.counters["flood_openings_per_s"] = static_cast<double>(f.signed_in + f.failed) / seconds;
                } else {
                    const auto f = relvo_relay_testing::setup_channels_from_many_networks(relay, test_ca().ca().string(),
                                                                                          stop);
                    tally = "pairs " + f.pairs + "; ends alone " + f.alone;
                }
            },
            7);
        std::fprintf(stderr, "Relay_UnprovenFlood/%d: %s\n  idle: %s\n  flood: %s\n", static_cast<int>(kind),
                     tally.c_str(), b.idle.describe().c_str(), b.flood.describe().c_str());
        std::fprintf(stderr, "  member coming back idle: %s; flood: %s\n", b.returning_idle.describe().c_str(),
                     b.returning_flood.describe().c_str());
        keep_to_all();
        require(b.ready, "the honest devices get in");
        honest_counters(state, b.idle, b.flood);
        exchange_counters(state, "returning", b.returning_idle, b.returning_flood);
        state.counters["parts_placed"] = parts_placed() ? 1 : 0;
    }
}
BENCHMARK(Relay_UnprovenFlood)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The processor time the relay's process has used, from its stat file
// (user and system, in clock ticks).
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state (3) ... utime (14), stime (15).
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many of its processors the relay keeps busy, sampled every half
// second on a thread of its own until stopped: on average, and in its
// busiest second.
class CoresBusy {
public:
    explicit CoresBusy(pid_t pid)
        : thread_([this, pid](std::stop_token stop) {
              using Clock = std::chrono::steady_clock;
              std::deque<std::pair<Clock::time_point, double>> last;  // the last second's samples
              const auto began = Clock::now();
              const double first = cpu_seconds(pid);
              while (!stop.stop_requested()) {
                  const auto now = Clock::now();
                  const double used = cpu_seconds(pid);
                  last.emplace_back(now, used);
                  while (now - last.front().first > std::chrono::milliseconds(1100)) last.pop_front();
                  const double span = std::chrono::duration<double>(now - last.front().first).count();
                  {
                      std::lock_guard lock(mu_);
                      if (span >= 0.9) busiest_ = std::max(busiest_, (used - last.front().second) / span);
                      const double all = std::chrono::duration<double>(now - began).count();
                      if (all > 0) average_ = (used - first) / all;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(250));
              }
          }) {}
    std::pair<double, double> stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        return {average_, busiest_};
    }

private:
    std::mutex mu_;
    double average_ = 0, busiest_ = 0;
    std::jthread thread_;
};

// Connections that prove themselves and come again, beside honest
// traffic, each exchange measured idle and under the flood in the same
// run (7 rounds each, 1 s apart), at the default limits: signers that sign
// in to a room their address made, close as soon as the relay has taken
// the authentication, and open again at once. 0: one /16, 8 from one
// address of each of 64 /24s of 127.5/16; 1: a crowd, 4 from one address
// of each of 256 /16s of 10/8 (in a network of the benchmark's own).
// Counters as Relay_UnprovenFlood's, and the relay's processors busy
// beside the flood, on average and in its busiest second.
void Relay_DoorFlood(benchmark::State& state) {
    const auto kind = state.range(0);
    enough_files(6000);
    for (auto _ : state) {
        std::optional<relvo_relay_testing::OwnNetwork> network;
        if (kind == 1) {
            network.emplace();
            require(network->ready(), "a network of the benchmark's own");
        }
        keep_to(Part::relay);
        RelayProcess relay(test_ca());
        keep_to(Part::honest);
        auto tls = relvo_relay_testing::client_tls(test_ca().ca());
        std::string tally;
        std::pair<double, double> busy;
        const auto b = relvo_relay_testing::returning_beside(
            relay, *tls,
            [&](const std::filesystem::path& stop) {
                keep_to(Part::flood);
                std::vector<std::string> sources;
                for (int n = 0; n < (kind == 0 ? 64 : 256); ++n)
                    sources.push_back(kind == 0 ? relvo_relay_testing::v4_in_one_24(0, n)
                                                : relvo_relay_testing::v4_in_ten(n));
                CoresBusy cores(relay.pid());
                const auto began = std::chrono::steady_clock::now();
                const auto f = relvo_relay_testing::proving_signers(relay.port(), test_ca().ca().string(), sources,
                                                                    kind == 0 ? 8 : 4, stop);
                busy = cores.stop();
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                tally = std::to_string(f.signed_in) + " let in, " + std::to_string(f.failed) + " not, in " +
                        std::to_string(seconds) + " s";
                state.counters["flood_let_in_per_s"] = static_cast<double>(f.signed_in) / seconds;
                state.counters["flood_not_let_in_per_s"] = static_cast<double>(f.failed) / seconds;
            },
            7);
        std::fprintf(stderr, "Relay_DoorFlood/%d: %s; relay cores busy %.2f on average, %.2f at most\n  idle: %s\n  flood: %s\n",
                     static_cast<int>(kind), tally.c_str(), busy.first, busy.second, b.idle.describe().c_str(),
                     b.flood.describe().c_str());
        std::fprintf(stderr, "  member coming back idle: %s; flood: %s\n", b.returning_idle.describe().c_str(),
                     b.returning_flood.describe().c_str());
        keep_to_all();
        require(b.ready, "the honest devices get in");
        honest_counters(state, b.idle, b.flood);
        exchange_counters(state, "returning", b.returning_idle, b.returning_flood);
        state.counters["relay_cores_busy"] = busy.first;
        state.counters["relay_cores_busy_most"] = busy.second;
        state.counters["parts_placed"] = parts_placed() ? 1 : 0;
    }
}
BENCHMARK(Relay_DoorFlood)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);


// The flood of Relay_WriteFlood/KIND (0 to 3 and 5) from the relay at
// `port`, until `stop`: what it was answered.
relvo_relay_testing::WriteFlood write_flood(int kind, std::uint16_t port, const std::string& ca,
                                            const std::atomic<bool>& stop) {
    std::vector<std::string> addresses;
    if (kind <= 1) {
        for (int n = 0; n < (kind == 0 ? 8 : 64); ++n) addresses.push_back(relvo_relay_testing::v4_in_own_16(n));
        return relvo_relay_testing::founding_flood(port, ca, addresses, 64, 1000, stop, 0x70, 64);
    }
    if (kind <= 3) {
        for (int n = 0; n < (kind == 2 ? 32 : 64); ++n) addresses.push_back(relvo_relay_testing::v4_in_one_24(n));
        return relvo_relay_testing::moving_flood(port, ca, addresses, stop);
    }
    for (int n = 0; n < 256; ++n)
        for (int k = 0; k < 4; ++k) addresses.push_back(relvo_relay_testing::v4_in_ten(n, k));
    return relvo_relay_testing::founding_flood(port, ca, addresses, 64, 1000, stop, 0x70,
                                               static_cast<int>(addresses.size()));
}

// The argument that makes the benchmark a write flood's process, followed
// by the flood's KIND, the relay's PORT and the CA's file.
constexpr std::string_view kFloodArgument = "--write-flood";

// The benchmark run as a write flood's process: it floods until its
// standard input ends, then writes what it was answered to its standard
// output, a line each: the count, a tab and the answer; then the writes
// answered "OK:" and the failures, as "writes" and "failures".
int flood_process(const std::string& kind_text, const std::string& port_text, const std::string& ca) {
    int kind = -1, port = 0;
    const auto whole = [](const std::string& text, int& n) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        return error == std::errc() && end == text.data() + text.size();
    };
    if (!whole(kind_text, kind) || !whole(port_text, port) || ca.empty() || kind < 0 || kind > 5 || kind == 4 ||
        port <= 0 || port > 65535) {
        std::fprintf(stderr, "%s: not a write flood\n", std::string(kFloodArgument).c_str());
        return 2;
    }
    std::atomic<bool> stop = false;
    std::thread([&stop] {
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        stop = true;
    }).detach();
    const auto f = write_flood(kind, static_cast<std::uint16_t>(port), ca, stop);
    std::string out;
    for (const auto& [text, n] : f.answers) {
        std::string line = text;
        std::ranges::replace(line, '\n', ' ');  // a line each
        out += std::to_string(n) + "\t" + line + "\n";
    }
    out += std::to_string(f.writes) + "\twrites\n" + std::to_string(f.failures) + "\tfailures\n";
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    // The reading thread may still be blocked: end without joining it.
    std::_Exit(written ? 0 : 1);
}

// A write flood in a process of its own, as a flood from other machines
// would be: its clients (up to a thousand threads, each with its TLS
// context and stack) then start and run without holding up the honest
// devices' threads in the benchmark's process, and keep to the processors
// the calling thread keeps to. The process is this benchmark again, given
// kFloodArgument; it floods until `stop` (its standard input then ends, as
// it does if the benchmark dies), and its tally comes back through a pipe.
relvo_relay_testing::WriteFlood write_flood_process(int kind, std::uint16_t port, const std::string& ca,
                                                    const std::atomic<bool>& stop) {
    int to_child[2], from_child[2];
    require(pipe2(to_child, O_CLOEXEC) == 0, "the flood's input");
    require(pipe2(from_child, O_CLOEXEC) == 0, "the flood's output");
    const pid_t pid = relvo_relay_testing::start_with_stdout(
        {std::filesystem::read_symlink("/proc/self/exe").string(), std::string(kFloodArgument), std::to_string(kind),
         std::to_string(port), ca},
        from_child[1], to_child[0]);
    close(to_child[0]);
    close(from_child[1]);
    require(pid > 0, "the flood's process starts");
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(to_child[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(from_child[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(from_child[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the flood's process ends well");
    relvo_relay_testing::WriteFlood f;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        require(tab != std::string::npos && tab > 0, "the flood's tally reads");
        const long n = std::stol(line.substr(0, tab));
        const std::string what = line.substr(tab + 1);
        if (what == "writes") f.writes = n;
        else if (what == "failures") f.failures = static_cast<int>(n);
        else f.answers[what] += n;
    }
    return f;
}

void Relay_WriteFlood(benchmark::State& state) {
    const auto kind = state.range(0);
    enough_files(8192);
    for (auto _ : state) {
        const int idle_seconds = 30;
        // Expiry's groups are made with the write limits lifted, so that
        // thousands are made before the first of them expires.
        // Entered before the relay starts, so that it listens in it.
        std::optional<relvo_relay_testing::OwnNetwork> network;
        if (kind == 5) network.emplace();
        std::optional<RelayProcess> relay;
        keep_to(Part::relay);
        relay.emplace(test_ca(), kind == 4 ? std::vector<std::string>{"--room-idle-time", std::to_string(idle_seconds),
                                                                      "--max-writes-at-once", "1000000000"}
                                           : std::vector<std::string>{});
        keep_to(Part::flood);
        const std::string ca = test_ca().ca().string();
        relvo_relay_testing::WriteFlood flood;
        std::function<void(const std::atomic<bool>&)> run;
        std::chrono::seconds window(16);
        std::pair<double, double> busy;
        if (kind != 4) {
            if (kind == 5) require(network->ready(), "a network of the benchmark's own");
            run = [&](const std::atomic<bool>& stop) {
                CoresBusy cores(relay->pid());
                flood = write_flood_process(static_cast<int>(kind), relay->port(), ca, stop);
                busy = cores.stop();
            };
        } else {
            std::vector<std::string> addresses;
            for (int n = 0; n < 64; ++n) addresses.push_back(relvo_relay_testing::v4_in_own_16(n));
            const auto began = std::chrono::steady_clock::now();
            flood = relvo_relay_testing::groups_left(relay->port(), ca, addresses, 63);
            require(flood.writes == 64 * 63, "the groups are made");
            require(std::chrono::steady_clock::now() - began < std::chrono::seconds(idle_seconds - 6),
                    "the groups are made before any expires");
            state.counters["groups"] = static_cast<double>(flood.writes);
            run = [](const std::atomic<bool>& stop) {
                while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            };
            window = std::chrono::seconds(40);
        }
        keep_to(Part::honest);
        const auto h = relvo_relay_testing::honest_beside(
            relay->port(), ca,
            [&](const std::atomic<bool>& stop) {
                keep_to(Part::flood);
                run(stop);
            },
            window, kind == 4 ? 3 : 5);
        keep_to_all();
        require(h.ready, "the honest traffic starts");
        honest_counters(state, h.idle, h.flood);
        state.counters["parts_placed"] = parts_placed() ? 1 : 0;
        if (kind != 4) {
            state.counters["flood_writes"] = static_cast<double>(flood.writes);
            state.counters["relay_cores_busy"] = busy.first;
            state.counters["relay_cores_busy_most"] = busy.second;
        }
        std::string tally;
        for (const auto& [text, n] : flood.answers) tally += " " + std::to_string(n) + " \"" + text + "\"";
        char cores[96] = "";
        if (kind != 4) std::snprintf(cores, sizeof cores, "; relay cores busy %.2f on average, %.2f at most", busy.first, busy.second);
        std::fprintf(stderr, "Relay_WriteFlood/%d: flood answered%s%s; honest idle: %s; beside: %s\n",
                     static_cast<int>(kind), tally.c_str(), cores, h.idle.describe().c_str(), h.flood.describe().c_str());
    }
}
BENCHMARK(Relay_WriteFlood)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && argv[1] == kFloodArgument) return flood_process(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
