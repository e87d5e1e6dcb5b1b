// The real relvo-relay under load and abuse on loopback: a flood of every
// kind of thing a client can make the relay hold, each beside a signer and
// a requester already in a room whose exchange must go on; idle
// connections that never sign in; one address over its connection and room
// limits. The Python clients of relay_client.py take source addresses of
// their own in 127.0.0.0/8 so that the per-address limits see many
// clients; the well-behaved exchange and the rooms flood run here in C++.
//
// Each flood runs against a relay with a fixed memory budget, and the
// relay's resident memory may pass what it had before by that budget and a
// fixed allowance, however many clients flood it (checked where the
// resident memory is the relay's own, not under AddressSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relvo_relay/hub.hpp"
#include "relvo_relay/limits.hpp"
#include "relvo_relay/tls_hello.hpp"
#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/handshakes.hpp"
#include "relvo_relay_testing/honest.hpp"
#include "relvo_relay_testing/load.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"
#include "relvo_relay_testing/unproven.hpp"

namespace {

using relvo_relay_testing::test_ca;
using nlohmann::json;
using relvo_relay_testing::Beside;
using relvo_relay_testing::kMiB;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TestCa;
using namespace std::chrono_literals;

json scenario(const std::string& name, const RelayProcess& relay) {
    const auto ran = relvo_relay_testing::run(
        {"/usr/bin/python3", RELVO_RELAY_CLIENT, name, relay.url(), test_ca().ca().string()}, 240s);
    EXPECT_EQ(ran.status, 0) << name << " printed: " << ran.out;
    return json::parse(ran.out.empty() ? "{}" : ran.out);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory, redzones and quarantine of freed blocks
// (256 MiB) count in the relay's resident memory: there it says nothing of
// what the relay holds, and only the relay's own refusals show its budget.
constexpr bool kResidentMemoryIsTheRelays = false;
#else
constexpr bool kResidentMemoryIsTheRelays = true;
#endif

constexpr std::size_t kBudget = 64 * kMiB;
// The floods of memory come from a few addresses, each with as many
// connections in the making, and as many side-band queries, as it likes:
// what is measured is what the relay holds for them.
std::vector<std::string> flood_args(std::vector<std::string> args) {
    args.insert(args.end(), {"--max-unproven-per-address", "64", "--max-queries-per-connection", "1000000",
                             "--max-queries-per-address", "1000000", "--max-writes-at-once", "1000000000",
                             "--max-moves-at-once", "1000000"});
    return args;
}
// A relay with kBudget for its connections and their refusals (4 MiB of it
// set aside for the refusals told at once), beside 1 MiB each for rooms
// and tokens.
std::vector<std::string> budget_args() {
    return flood_args({"--max-memory", std::to_string(kBudget + 2 * kMiB), "--max-room-memory",
                       std::to_string(kMiB), "--max-token-memory", std::to_string(kMiB)});
}
// What the relay may use beyond its budget whatever the flood: the
// allocator's slack and the libraries' working sets.
constexpr std::size_t kBeyond = 24 * kMiB;

std::string closed(std::uint16_t code, std::string_view reason) {
    return std::to_string(code) + " " + std::string(reason);
}

const std::string kSpentAll = closed(1008, relvo_relay::kMemoryInAll);
const std::string kSpentHere = closed(1008, relvo_relay::kMemoryFromAddress);

// A flood of relay_client.py beside the well-behaved exchange, against a
// relay with the budget; what the flood printed.
Beside python_beside(RelayProcess& relay, const std::string& name, const std::map<std::string, std::string>& settings,
                     json& flood) {
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    return relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path& stop) {
        const std::string out =
            relvo_relay_testing::python_flood(relay, test_ca().ca().string(), name, settings, stop);
        flood = json::parse(out.empty() ? "{}" : out);
    });
}

// The exchange went on throughout, and the relay stayed within its memory.
void expect_served_within(const Beside& b, std::size_t budget, const std::string& what) {
    ASSERT_TRUE(b.ready) << "the well-behaved signer and requester didn't get in";
    for (std::size_t i = 0; i < b.exchanges.size(); ++i) EXPECT_TRUE(b.exchanges[i]) << "exchange " << i;
    if (kResidentMemoryIsTheRelays) {
        EXPECT_LE(b.peak, b.before + budget + kBeyond)
            << "peak " << b.peak / kMiB << " MiB, before " << b.before / kMiB << " MiB";
    }
    std::cout << "[ figures  ] " << what << ": relay RSS " << b.before / 1024 << " KiB before, peak "
              << b.peak / 1024 << " KiB" << std::endl;
}

// Every reason is one of `allowed`; the count of those in `wanted`.
int tally(const json& reasons, const std::set<std::string>& allowed, const std::set<std::string>& wanted) {
    int n = 0;
    for (const auto& [reason, count] : reasons.items()) {
        EXPECT_TRUE(allowed.contains(reason)) << reason;
        if (wanted.contains(reason)) n += count.get<int>();
    }
    return n;
}

// Clients that each open a setup channel nobody joins and send 31 messages
// of 256 KiB into it. Each either sent all it had or was refused: as a
// full holding, or at its admission once the budget was spent (cut without
// a word while as many others as it tells at once were being told so).
TEST(RelayUnderLoad, AHoldingEndFlood) {
    for (const int clients : {12, 440}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        RelayProcess relay(test_ca(), budget_args());
        json flood;
        const Beside b = python_beside(relay, "flood", {{"FLOOD_CLIENTS", std::to_string(clients)}}, flood);
        expect_served_within(b, kBudget + 2 * kMiB, std::to_string(clients) + " clients holding");
        const std::string full = closed(1008, relvo_relay::kSetupHeld);
        EXPECT_EQ(flood["errors"], json::array());
        const std::set<std::string> reasons = {full, kSpentAll, kSpentHere, "not connected"};
        const int refused = tally(flood["reasons"], reasons, reasons);
        EXPECT_GT(flood["reasons"].value(full, 0), 0) << flood.dump();
        // At most 8 × 7.75 MiB fit at once.
        EXPECT_LE(flood["sent_all"].get<int>(), 8);
        EXPECT_EQ(refused + flood["sent_all"].get<int>(), clients);
        EXPECT_TRUE(b.flood_went_on);

        // Once the flood stops, the memory goes back to within 20% of where
        // it began (the relay has a moment to finish its closes). Twelve
        // clients leave the relay within 20% of where it began; more leave
        // the allocator's and the libraries' working sets for that many
        // connections (about 4 MiB for five hundred): bound here at 6 MiB.
        if (!kResidentMemoryIsTheRelays) continue;
        std::size_t after = relvo_relay_testing::resident_bytes(relay.pid());
        const std::size_t allowed = clients <= 12 ? b.before / 5 : 6 * kMiB;
        const auto settle = std::chrono::steady_clock::now() + 10s;
        while (after > b.before + allowed && std::chrono::steady_clock::now() < settle) {
            std::this_thread::sleep_for(100ms);
            after = relvo_relay_testing::resident_bytes(relay.pid());
        }
        EXPECT_LE(after, b.before + allowed) << "before " << b.before << ", after " << after;
    }
}

// Setup channels with both ends joined before either sends anything (so
// nothing is held for an absent end), then each end starting a
// 250,000-byte message in fragments and never finishing it: a message
// being read is booked as it grows, and an end that can't book it is
// closed. 24 pairs from 8 addresses fit the joined channels' quarter of
// the budget with their connections alone, so every pair joins, and their
// partial messages find little room beside them: were they let past it,
// 48 whole messages (256 KiB of buffer each) would take the joined
// channels 12 MiB past their part.
TEST(RelayUnderLoad, JoinedEndsWithUnfinishedMessages) {
    RelayProcess relay(test_ca(), budget_args());
    json flood;
    const Beside b = python_beside(
        relay, "pairs",
        {{"FLOOD_KIND", "unfinished"}, {"FLOOD_PAIRS", "24"}, {"FLOOD_ADDRESSES", "8"}, {"FLOOD_SIZE", "250000"}},
        flood);
    expect_served_within(b, kBudget + 2 * kMiB, "48 joined ends with unfinished messages");
    std::cout << "[ figures  ] pairs joined " << flood["joined"] << ", ends read to the end of what they sent "
              << flood["taken"] << std::endl;
    EXPECT_EQ(flood["errors"], json::array());
    EXPECT_EQ(flood["joined"], 24) << flood.dump();
    const std::string left = closed(1000, relvo_relay::kOtherEndLeft), held = closed(1008, relvo_relay::kSetupHeld);
    const int spent = tally(flood["reasons"], {kSpentAll, kSpentHere, left, held, "open", "not connected"},
                            {kSpentAll, kSpentHere});
    EXPECT_GT(spent, 0) << flood.dump();
}

// Setup channels with both ends joined, each end sending 512 KiB and
// reading nothing: each queue is booked on its reader, and a reader that
// can't book what is sent to it is closed.
TEST(RelayUnderLoad, SlowReadersWhoseQueuesFill) {
    RelayProcess relay(test_ca(), budget_args());
    json flood;
    const Beside b = python_beside(relay, "pairs",
                                   {{"FLOOD_KIND", "slow"},
                                    {"FLOOD_PAIRS", "200"},
                                    {"FLOOD_ADDRESSES", "8"},
                                    {"FLOOD_SIZE", "131072"},
                                    {"FLOOD_COUNT", "4"}},
                                   flood);
    expect_served_within(b, kBudget + 2 * kMiB, "400 slow readers");
    EXPECT_EQ(flood["errors"], json::array());
    // A reader that reads nothing may never hear its close: the relay cuts
    // it once its close has waited long enough.
    const std::string left = closed(1000, relvo_relay::kOtherEndLeft);
    const std::string not_reading = closed(1008, relvo_relay::kNotReading), cut = "1006 ";
    const int ended = tally(flood["reasons"], {kSpentAll, kSpentHere, not_reading, left, cut, "open", "not connected"},
                            {kSpentAll, kSpentHere, not_reading, left, cut});
    EXPECT_GT(ended, 0) << flood.dump();
}

// Rooms with 64 registrations each, from ten addresses of one /24, past
// the store's shares: each room and registration is booked on the address
// that made it and on its networks, and refused with the share's text once
// a share can't take it; the relay's memory stays within its budget.
TEST(RelayUnderLoad, ManyRoomsWithFullRegistrations) {
    constexpr std::size_t kRoomsBudget = 16 * kMiB, kStore = 8 * kMiB;
    RelayProcess relay(test_ca(), flood_args({"--max-memory", std::to_string(kRoomsBudget), "--max-store",
                                              std::to_string(kStore), "--max-store-per-address", std::to_string(kMiB),
                                              "--max-rooms-per-address", "1000"}));
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::RoomsMade made;
    const Beside b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
        auto flood_tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        const std::atomic<bool> never = false;
        boost::asio::io_context io;
        made = relvo_relay_testing::make_rooms(io, *flood_tls, relay.port(), 10, 100, never);
    });
    expect_served_within(b, kRoomsBudget, std::to_string(made.rooms) + " rooms with registrations");
    EXPECT_EQ(made.failures, 0);
    EXPECT_GT(made.rooms, 0);
    // Refused rooms and registrations; the connections are never refused
    // for them.
    const std::set<std::string> texts = {std::string(relvo_relay::kStoreFromAddress)};
    int refused = 0;
    for (const auto& [text, count] : made.refusals) {
        EXPECT_TRUE(texts.contains(text)) << text;
        refused += count;
    }
    EXPECT_GT(refused, 0);
    // The /24's share, four addresses' worth, and no more.
    const std::size_t booked = made.rooms * relvo_relay::kStoredRoomCost +
                               made.registrations * relvo_relay::kStoredRegistrationCost;
    EXPECT_LE(booked, relvo_relay::kNetworkShares * kMiB);
    EXPECT_GT(booked, (relvo_relay::kNetworkShares - 1) * kMiB);
}

// Honest groups whose devices are offline (two made and left, a third whose
// signer leaves while the flood runs), then rooms with registrations from
// 64 addresses, more than the store holds, and a restart of the relay:
// every honest group's room is still known, its device registers again and
// its requester and signer exchange; what the flood made past the store is
// refused, and none of it pushed an honest group out.
TEST(RelayUnderLoad, HonestGroupsOutliveARoomsFloodAndARestart) {
    relvo_relay_testing::TempDir store;
    // The addresses share a /24 and a /16, whose shares (4 and 16 MiB) are
    // more than the store holds: the flood fills the store.
    constexpr std::size_t kPerAddress = kMiB, kStore = 2 * kMiB;
    const std::vector<std::string> args = flood_args({"--store", store.path().string(), "--max-store",
                                                      std::to_string(kStore), "--max-store-per-address",
                                                      std::to_string(kPerAddress)});
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    boost::asio::io_context io;
    struct Honest {
        relvo_relay_testing::TestGroup group;
        relvo_relay_testing::TestRoom room;
        pelu_ssh_auth::cc_key::RelayKey relay_key;
        Honest(std::uint8_t seed)
            : group(seed), room(group, static_cast<std::uint8_t>(seed + 1)),
              relay_key(*pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(
                  relvo_relay_testing::filled(static_cast<std::uint8_t>(seed + 2)))) {}
    };
    const std::deque<Honest> honest = [] {
        std::deque<Honest> h;
        for (std::uint8_t seed : {0x31, 0x35, 0x39}) h.emplace_back(seed);
        return h;
    }();
    // The signer of a group's room, signed in; its room made when `make`.
    const auto signer = [&](std::uint16_t port, const Honest& h, bool make) {
        auto c = relvo_relay_testing::Client::connect(io, *tls, port, h.room.path(relvo_relay::Target::Kind::Signer));
        if (!c || !c->send(*h.room.auth(relvo_relay_testing::unix_now()))) return decltype(c){};
        if (make && (!c->send(*h.room.init()) || c->recv()->as_text() != relvo_relay::kRoomMade)) return decltype(c){};
        return c;
    };
    const auto registers = [&](relvo_relay_testing::Client& c, const Honest& h) {
        if (!c.send(*h.room.registration(h.relay_key))) return std::string("<not sent>");
        const auto answer = c.recv();
        return answer ? answer->as_text() : std::string("<no answer>");
    };

    std::unique_ptr<relvo_relay_testing::Client> leaving;
    {
        RelayProcess relay(test_ca(), args);
        for (std::size_t i = 0; i < honest.size(); ++i) {
            auto c = signer(relay.port(), honest[i], true);
            ASSERT_TRUE(c) << "group " << i;
            ASSERT_EQ(registers(*c, honest[i]), relvo_relay::kRegistered) << "group " << i;
            if (i == 2) leaving = std::move(c);
        }
        std::atomic<bool> stop = false;
        relvo_relay_testing::RoomsMade made;
        std::jthread flood([&] {
            auto flood_tls = relvo_relay_testing::client_tls(test_ca().ca().string());
            boost::asio::io_context flood_io;
            made = relvo_relay_testing::make_rooms(flood_io, *flood_tls, relay.port(), 64, 8, stop);
        });
        std::this_thread::sleep_for(500ms);
        leaving.reset();
        flood.join();
        std::cout << "[ figures  ] the flood made " << made.rooms << " rooms and " << made.registrations
                  << " registrations" << std::endl;
        EXPECT_EQ(made.failures, 0);
        // The store filled, and the flood was refused from then on.
        EXPECT_GT(made.refusals[std::string(relvo_relay::kStoreInAll)], 0);
        constexpr std::size_t kHonest = 3 * (relvo_relay::kStoredRoomCost + relvo_relay::kStoredRegistrationCost);
        EXPECT_GT(made.rooms * relvo_relay::kStoredRoomCost +
                      made.registrations * relvo_relay::kStoredRegistrationCost + kHonest,
                  kStore - relvo_relay::kStoredRoomCost);
        EXPECT_EQ(relay.stop(), 0);
    }

    RelayProcess relay(test_ca(), args);
    for (std::size_t i = 0; i < honest.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        const Honest& h = honest[i];
        auto s = signer(relay.port(), h, false);
        ASSERT_TRUE(s);
        // Known: the device is seated and registers again.
        EXPECT_EQ(registers(*s, h), relvo_relay::kRegistered);
        auto r = relvo_relay_testing::Client::connect(io, *tls, relay.port(),
                                                      h.room.path(relvo_relay::Target::Kind::Requester));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->send(*h.room.token(h.relay_key, relvo_relay_testing::unix_now(),
                                          relvo_relay_testing::filled(static_cast<std::uint8_t>(0x70 + i)))));
        const crypto::Bytes request{'a', 's', 'k'}, answer{'o', 'k'};
        ASSERT_TRUE(r->send(request));
        const auto asked = s->recv();
        ASSERT_TRUE(asked) << (r->wait_closed(1s) ? r->closed()->reason : "");
        EXPECT_EQ(asked->bytes, request);
        ASSERT_TRUE(s->send(answer));
        const auto answered = r->recv();
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->bytes, answer);
    }
}

// Rooms from twenty addresses and requester tokens from four, left behind
// by clients that have gone: what the store holds and the tokens are each
// booked in their own share of the budget and no more (tokens making way
// for tokens), so that new
// connections still get in, as many as the connections'
// part of the budget holds, and the exchange goes on.
TEST(RelayUnderLoad, RoomsAndTokensLeftBehind) {
    relvo_relay::Limits limits;
    limits.memory = 16 * kMiB;
    limits.room_memory = kMiB;
    limits.token_memory = kMiB / 2;
    RelayProcess relay(test_ca(), flood_args({"--max-memory", std::to_string(limits.memory), "--max-room-memory",
                                              std::to_string(limits.room_memory), "--max-token-memory",
                                              std::to_string(limits.token_memory), "--wake-refusals"}));
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::TokensLeft tokens;
    relvo_relay_testing::RoomsMade rooms;
    int let_in = 0;
    const Beside b = relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path&) {
        auto flood_tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        const std::atomic<bool> never = false;
        boost::asio::io_context io;
        tokens = relvo_relay_testing::leave_tokens(io, *flood_tls, relay.port(), 4, 600);
        rooms = relvo_relay_testing::make_rooms(io, *flood_tls, relay.port(), 20, 64, never, nullptr, 0, 0);
        std::vector<std::unique_ptr<relvo_relay_testing::Client>> kept;
        let_in = relvo_relay_testing::connections_let_in(io, *flood_tls, relay.port(), 200, kept);
    });
    expect_served_within(b, limits.memory, "rooms and tokens left behind");
    std::cout << "[ figures  ] " << rooms.rooms << " rooms and " << tokens.taken << " tokens left behind, "
              << let_in << " new connections let in" << std::endl;
    EXPECT_EQ(tokens.failures, 0);
    EXPECT_EQ(rooms.failures, 0);
    // Every room is kept (in the store's share), and the
    // tokens' share stays full: each token past it pushes out the oldest of
    // the room with the most, so none is refused.
    EXPECT_EQ(rooms.rooms, 20 * 64);
    EXPECT_TRUE(rooms.refusals.empty());
    EXPECT_EQ(tokens.taken, 4 * 600);
    EXPECT_TRUE(tokens.refusals.empty());
    // Every connection the joined setup channels' quarter of the
    // connections' part holds (less one for an end let in whose partner
    // wasn't): the rooms and tokens took none of it.
    const auto holds = static_cast<int>(relvo_relay::standing_memory(limits, relvo_relay::Standing::Joined) /
                                        relvo_relay::kConnectionAdmission);
    EXPECT_GE(let_in, holds - 2);
    EXPECT_LE(let_in, holds);
}

// Tokens from 36 addresses, each into a room of its own, and rooms from 64
// addresses, their makers gone, more than the shares of memory hold (made
// small here so that the flood is quick): a flood's tokens push out only
// the flood's, and its rooms are booked in the store's share alone, so a
// new requester in a room already in use and a new room from a new
// address are served.
TEST(RelayUnderLoad, SharesFullOfAFloodStillServeNewRequestersAndRooms) {
    constexpr std::size_t kRoomShare = kMiB, kTokenShare = 256 * 1024;
    RelayProcess relay(test_ca(), flood_args({"--max-room-memory", std::to_string(kRoomShare),
                                              "--max-token-memory", std::to_string(kTokenShare), "--wake-refusals"}));
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::WellBehaved good(*tls, relay.port());
    ASSERT_TRUE(good.ready);
    boost::asio::io_context io;
    const auto tokens = relvo_relay_testing::leave_tokens(io, *tls, relay.port(), 36, 24);
    const std::atomic<bool> never = false;
    const auto rooms = relvo_relay_testing::make_rooms(io, *tls, relay.port(), 64, 20, never, nullptr, 0, 0);
    std::cout << "[ figures  ] " << tokens.taken << " tokens and " << rooms.rooms << " rooms from the flood"
              << std::endl;
    EXPECT_EQ(tokens.failures, 0);
    EXPECT_EQ(rooms.failures, 0);
    // More than the shares hold, every one taken.
    EXPECT_GT(tokens.taken * relvo_relay::kTokenCost, kTokenShare);
    EXPECT_TRUE(tokens.refusals.empty()) << tokens.refusals.begin()->first;
    EXPECT_GT(rooms.rooms * relvo_relay::kRoomCost, kRoomShare);
    EXPECT_TRUE(rooms.refusals.empty()) << rooms.refusals.begin()->first;

    // A new requester in the room in use.
    auto requester = relvo_relay_testing::Client::connect(io, *tls, relay.port(),
                                                          good.room.path(relvo_relay::Target::Kind::Requester));
    ASSERT_TRUE(requester);
    const crypto::Bytes hello{'n', 'e', 'w'};
    ASSERT_TRUE(requester->send(*good.room.token(good.relay_key, relvo_relay_testing::unix_now(),
                                                 relvo_relay_testing::filled(0x7e))));
    ASSERT_TRUE(requester->send(hello));
    const auto heard = good.signer->recv();
    ASSERT_TRUE(heard) << (requester->wait_closed() ? requester->closed()->reason : "");
    EXPECT_EQ(heard->bytes, hello);
    // A new room from a new address.
    const auto fresh = relvo_relay_testing::make_rooms(io, *tls, relay.port(), 1, 1, never, nullptr, 100, 0);
    EXPECT_EQ(fresh.rooms, 1) << (fresh.refusals.empty() ? "" : fresh.refusals.begin()->first);
    // The room goes on: its first requester heard the new one too.
    const auto also = good.requester->recv();
    ASSERT_TRUE(also);
    EXPECT_EQ(also->bytes, hello);
    EXPECT_TRUE(good.exchange());
}

// With --log-answers, a client that sends side-band queries as fast as it
// can while nobody reads the relay's standard output: the relay writes its
// lines on a thread of its own, never under its lock, so every connection
// goes on; and it writes no more than its rate of them, however many come.
TEST(RelayUnderLoad, LoggedAnswersNobodyReads) {
    constexpr int kQueries = 6000;
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read ? "the log read" : "the log not read");
        RelayProcess relay(test_ca(), {"--log-answers"}, true);
        auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        relvo_relay_testing::WellBehaved good(*tls, relay.port());
        ASSERT_TRUE(good.ready);
        std::string log = relay.output_read();
        std::atomic<bool> reading = read;
        std::jthread reader([&] {
            while (reading) {
                pollfd p{relay.output_fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[65536];
                const ssize_t n = ::read(relay.output_fd(), buf, sizeof buf);
                if (n <= 0) break;
                log.append(buf, static_cast<std::size_t>(n));
            }
        });
        const auto began = std::chrono::steady_clock::now();
        boost::asio::io_context io;
        const relvo_relay_testing::TestGroup group(0x71);
        const relvo_relay_testing::TestRoom room(group, 0x72);
        auto asker = relvo_relay_testing::room_signer(io, *tls, relay.port(), room, "127.9.0.1");
        ASSERT_TRUE(asker);
        ASSERT_TRUE(asker->recv());  // the room made
        const crypto::Bytes query{0xFF, 0x06};
        int answered = 0;
        for (int batch = 0; batch < kQueries / 100; ++batch) {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(asker->send(query));
            for (int i = 0; i < 100; ++i) answered += asker->recv().has_value();
        }
        EXPECT_EQ(answered, kQueries);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(good.exchange()) << "exchange " << i;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::this_thread::sleep_for(300ms);
        reading = false;
        reader.join();
        if (read) {
            // Lines of the answers (and of those dropped) in the seconds the
            // flood took, at most the rate a second and a count line.
            const auto lines = static_cast<std::size_t>(std::ranges::count(log, '\n'));
            std::cout << "[ figures  ] " << lines << " lines for " << kQueries << " answers in " << seconds << " s"
                      << std::endl;
            EXPECT_LE(lines, 2 * 64 * (static_cast<std::size_t>(seconds) + 2));
        }
    }
}

// The ceilings the README states for the relay's whole resident memory:
// 1 GiB at the default limits, and by its rule for another ceiling (the
// budget at least 64 MiB under it, an address's share a 48th of the
// budget) 256 MiB. Each flood comes from enough addresses to spend the
// budget (more than it over an address's share).
struct Ceiling {
    std::string name;
    std::vector<std::string> args;
    std::size_t budget;
    std::size_t ceiling;
    int addresses;
    int per_address;  // connections, enough to spend an address's share
};

const std::vector<Ceiling> kCeilings = {
    {"the default limits", flood_args({}), relvo_relay::Limits{}.memory, 1024 * kMiB, 52, 64},
    {"a 256 MiB ceiling",
     flood_args({"--max-memory", std::to_string(192 * kMiB), "--max-memory-per-address", std::to_string(4 * kMiB)}),
     192 * kMiB,
     256 * kMiB,
     52,
     16},
};

// A flood beside the well-behaved exchange, against a relay with the
// ceiling's limits.
Beside flood_beside(const Ceiling& c,
                    const std::function<void(const RelayProcess& relay, const std::filesystem::path& stop)>& flood) {
    RelayProcess relay(test_ca(), c.args);
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    return relvo_relay_testing::beside(relay, *tls, [&](const std::filesystem::path& stop) { flood(relay, stop); });
}

void expect_under_ceiling(const Beside& b, const Ceiling& c, const std::string& what) {
    expect_served_within(b, c.budget, what + ", " + c.name);
    if (kResidentMemoryIsTheRelays) {
        EXPECT_LE(b.peak, c.ceiling) << "peak " << b.peak / kMiB << " MiB";
    }
}

// The ceiling's relay with a time limit for the opening of 60 s: a
// connection the relay ends within a flood's 30 s of looking was refused,
// not waited out.
Ceiling with_long_opening(Ceiling c) {
    c.args.insert(c.args.end(), {"--auth-time", "60"});
    return c;
}

// Connections whose first 9 bytes declare a ClientHello of 131,396 bytes
// and then send nothing are ended at once, before the relay hands them to
// TLS (were they handed over, OpenSSL would grow a buffer for the whole
// declared hello and wait out the time limit).
TEST(RelayUnderLoad, HellosThatDeclareMoreThanTheySend) {
    for (const Ceiling& c : kCeilings) {
        SCOPED_TRACE(c.name);
        relvo_relay_testing::DeclaredFlood flood;
        const Beside b =
            flood_beside(with_long_opening(c), [&](const RelayProcess& relay, const std::filesystem::path& stop) {
                flood = relvo_relay_testing::declared_hellos(relay.port(), c.addresses, 64, 30s, &stop);
            });
        expect_under_ceiling(b, c, std::to_string(flood.opened) + " hellos declaring 131,396 bytes");
        EXPECT_EQ(flood.opened, c.addresses * 64);
        EXPECT_EQ(flood.ended, flood.opened) << "some were held toward the relay's time limit";
        std::cout << "[ figures  ] the last ended " << flood.slowest.count() << " ms into the flood" << std::endl;
    }
}

// Clients that speak TLS 1.2 and, once in, ask to renegotiate with a hello
// of about 130 KB of which they send only the first record: the relay
// speaks TLS 1.3 alone, so each is refused in its first handshake (or, at
// worst, ended at once after its first record), none is held toward the
// relay's time limit, and nothing of such a hello is buffered.
TEST(RelayUnderLoad, HellosThatAskToRenegotiate) {
    for (const Ceiling& c : kCeilings) {
        SCOPED_TRACE(c.name);
        relvo_relay_testing::RenegotiationFlood flood;
        const Beside b =
            flood_beside(with_long_opening(c), [&](const RelayProcess& relay, const std::filesystem::path& stop) {
                flood = relvo_relay_testing::renegotiating_hellos(relay.port(), c.addresses, c.per_address, 30s, &stop);
            });
        expect_under_ceiling(b, c, std::to_string(flood.opened) + " TLS 1.2 clients renegotiating");
        EXPECT_EQ(flood.opened, c.addresses * c.per_address);
        EXPECT_EQ(flood.refused + flood.ended, flood.opened) << flood.renegotiated << " renegotiated";
        EXPECT_EQ(flood.refused, flood.opened);
        if (kResidentMemoryIsTheRelays) {
            EXPECT_LE(b.peak, b.before + static_cast<std::size_t>(flood.renegotiated) *
                                             relvo_relay::kConnectionStateCost + kBeyond);
        }
    }
}

// Setup channels from 44 addresses, 57 connections each, joined in pairs
// as far as the relay takes them and then left with a first end alone,
// held open: connections that have proven nothing may spend only their
// part of the budget, a few from each address, so a new requester in a
// room in use and a fresh room from a new address are served, and the
// well-behaved exchange goes on.
TEST(RelayUnderLoad, ConnectionsThatProveNothingLeaveRoomForThoseWhoDo) {
    RelayProcess relay(test_ca());
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::HandshakeFlood flood;
    bool requester = false;
    relvo_relay_testing::RoomsMade fresh;
    const Beside b = relvo_relay_testing::beside(
        relay, *tls,
        [&](const std::filesystem::path& stop) {
            flood = relvo_relay_testing::handshakes(relay.port(), relvo_relay_testing::HelloShape{}, 44, 57, true,
                                                    &stop);
        },
        [&](relvo_relay_testing::WellBehaved& good) {
            requester = relvo_relay_testing::fresh_exchange(good, *tls, relay.port(), 0x41);
            boost::asio::io_context io;
            const std::atomic<bool> never = false;
            fresh = relvo_relay_testing::make_rooms(io, *tls, relay.port(), 1, 1, never, nullptr, 150, 0);
        });
    expect_served_within(b, relvo_relay::Limits{}.memory,
                         std::to_string(flood.tried) + " connections in setup channels, " +
                             std::to_string(flood.upgraded) + " opened");
    EXPECT_TRUE(requester);
    EXPECT_EQ(fresh.rooms, 1) << (fresh.refusals.empty() ? "" : fresh.refusals.begin()->first);
    // The flood spent what it could: its parts, not everyone's.
    EXPECT_EQ(flood.tried, 44 * 57);
    EXPECT_LT(relvo_relay::kConnectionAdmission * static_cast<std::size_t>(flood.upgraded),
              relvo_relay::connection_memory(relvo_relay::Limits{}));
}

// A group of a flood's own, initialised and moved 63 times, and 200
// connections from four addresses sending it registrations that no room
// of it endorsed, eight at a time: the relay checks each against the live
// room alone and without its lock, and takes no more of them a second
// than its limits allow (the rest wait, unread). Meanwhile the honest
// exchange, new requesters' exchanges and new rooms from new addresses are
// served.
TEST(RelayUnderLoad, RegistrationsThatDontVerifyLeaveHonestExchangesServed) {
    // The flood's group is moved 63 times before it begins.
    RelayProcess relay(test_ca(), {"--max-moves-at-once", "64"});
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::RegistrationFlood flood;
    int requesters = 0, rooms = 0;
    const Beside b = relvo_relay_testing::beside(
        relay, *tls,
        [&](const std::filesystem::path& stop) {
            flood = relvo_relay_testing::bad_registrations(relay.port(), test_ca().ca().string(), 4, 50, stop);
        },
        [&](relvo_relay_testing::WellBehaved& good) {
            for (int i = 0; i < 3; ++i) {
                requesters += relvo_relay_testing::fresh_exchange(good, *tls, relay.port(),
                                                                  static_cast<std::uint8_t>(0x50 + i));
                boost::asio::io_context io;
                const std::atomic<bool> never = false;
                rooms += relvo_relay_testing::make_rooms(io, *tls, relay.port(), 1, 1, never, nullptr, 160 + i, 0).rooms;
            }
        });
    expect_served_within(b, relvo_relay::Limits{}.memory,
                         std::to_string(flood.connections) + " connections registering, " +
                             std::to_string(flood.answered) + " answered");
    ASSERT_TRUE(flood.group_made);
    EXPECT_EQ(flood.connections, 200);
    EXPECT_EQ(flood.failures, 0);
    EXPECT_EQ(requesters, 3);
    EXPECT_EQ(rooms, 3);
    // Each registration answered was refused by its one check; at most the
    // four addresses' 64 a second were.
    const std::string failed(relvo_relay::kEndorsementFailed);
    for (const auto& [text, n] : flood.answers) EXPECT_EQ(text, failed);
    EXPECT_GT(flood.answers[failed], 0);
}

// Opening requests whose body never ends (a chunk-size line, or a trailer,
// that goes on until the time limit): the relay reads only the header and
// refuses a request with a body at once, so each connection costs it no
// more than its booking, and its whole memory stays under the ceiling.
TEST(RelayUnderLoad, OpeningRequestsWhoseBodyNeverEnds) {
    for (const Ceiling& c : kCeilings) {
        for (const std::string kind : {"chunked", "trailer"}) {
            SCOPED_TRACE(c.name + ", " + kind);
            // Enough bodies to pass the ceiling were they held: 320 MiB
            // each, four from two addresses at the defaults, two from one
            // at the ceiling.
            const int connections = c.budget > 256 * kMiB ? 4 : 2;
            std::size_t most = 0;
            const Beside b = flood_beside(c, [&](const RelayProcess& relay, const std::filesystem::path& stop) {
                most = relvo_relay_testing::bodies_that_never_end(relay.port(), kind, (connections + 1) / 2,
                                                                  connections, 320 * kMiB, &stop);
            });
            expect_under_ceiling(b, c, std::to_string(connections) + " bodies that never end (" + kind + ")");
            // What a connection could send before the relay ended it: what
            // the kernel's buffers on both sides took.
            EXPECT_LT(most, 16 * kMiB);
        }
    }
}

// A request that declares a body, by its length or by a transfer coding,
// is answered 400 as soon as its header has come, whatever the target; one
// that declares none, or a length of 0, is taken.
TEST(RelayUnderLoad, ARequestWithABodyIsRefusedAtOnce) {
    RelayProcess relay(test_ca());
    const relvo_relay_testing::TlsClients clients(relvo_relay_testing::HelloShape{});
    struct Case {
        std::string field;
        std::string status;
    };
    for (const Case& k : {Case{"Content-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
                          Case{"Transfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
                          Case{"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 400 Bad Request"},
                          Case{"Content-Length: 0\r\n", "HTTP/1.1 101 Switching Protocols"},
                          Case{"", "HTTP/1.1 101 Switching Protocols"}}) {
        SCOPED_TRACE(k.field);
        auto conn = relvo_relay_testing::TlsConnection::open(clients, "127.0.0.1", relay.port());
        ASSERT_TRUE(conn);
        const std::string head = "GET " + relvo_relay_testing::setup_target(1) +
                                 " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                 k.field + "\r\n";
        EXPECT_EQ(conn->request(head), k.status);
    }
    EXPECT_TRUE(relay.running());
}

// First ClientHellos without a key share, which a TLS 1.3 server would
// answer by asking for a second hello (and that one would come past the
// look at the first record, over as many records as the client likes):
// each is refused at once, so the flood, its second hellos never sent,
// stays within what the relay books for it.
TEST(RelayUnderLoad, HellosThatWouldNeedASecond) {
    const Ceiling& c = kCeilings[1];
    relvo_relay_testing::RetryFlood flood;
    const Beside b = flood_beside(c, [&](const RelayProcess& relay, const std::filesystem::path& stop) {
        flood = relvo_relay_testing::retry_hellos(relay.port(), c.addresses, c.per_address, &stop);
    });
    expect_under_ceiling(b, c, std::to_string(flood.opened) + " hellos without a key share");
    EXPECT_EQ(flood.opened, c.addresses * c.per_address);
    EXPECT_EQ(flood.refused, flood.opened);
    EXPECT_EQ(flood.answered, 0);
    if (kResidentMemoryIsTheRelays) {
        EXPECT_LE(b.peak, b.before + static_cast<std::size_t>(flood.answered) * relvo_relay::kConnectionStateCost +
                              kBeyond);
    }
}

// ClientHellos whose status_request names OCSP responders are refused in
// the handshake, whether they are larger than a first record the relay
// takes (9,300 responders, about 131 KB) or within it (480, about 6.7 KB):
// OpenSSL would parse each responder and keep them all for the
// connection's life. A hello of the largest size the relay takes, without
// them, is served.
TEST(RelayUnderLoad, HellosThatCarryLargeExtensions) {
    RelayProcess relay(test_ca());
    struct Case {
        std::string name;
        relvo_relay_testing::HelloShape shape;
        bool served;
    };
    for (const Case& k : {Case{"9,300 responders", {9300, 0}, false}, Case{"480 responders", {480, 0}, false},
                          Case{"300 extensions nobody knows", {0, 0, 300}, false},
                          Case{"the largest hello taken", relvo_relay_testing::kLargestAdmittedHello, true}}) {
        SCOPED_TRACE(k.name);
        const auto hello = relvo_relay_testing::TlsClients(k.shape).hello();
        if (k.shape.responders == 480 || k.served) {
            EXPECT_GT(hello.size(), 6000u);
            EXPECT_LE(hello.size(), relvo_relay::kLargestHelloRecord + 5);
        }
        const auto flood = relvo_relay_testing::handshakes(relay.port(), k.shape, 2, 8, true);
        EXPECT_EQ(flood.handshaken, k.served ? flood.tried : 0);
        EXPECT_EQ(flood.upgraded, k.served ? flood.tried : 0);
    }
    EXPECT_TRUE(relay.running());
}

// Connections with the largest ClientHello the relay takes, held in the
// middle of their handshakes or with their handshakes complete and their
// setup channels joined: each is booked at what the costliest of these
// states costs, so the relay stays within its budget and its ceiling.
TEST(RelayUnderLoad, LargestHellosHeldUnfinishedOrKept) {
    for (const Ceiling& c : kCeilings) {
        SCOPED_TRACE(c.name);
        for (const bool finished : {false, true}) {
            int held = 0;
            const Beside b = flood_beside(c, [&](const RelayProcess& relay, const std::filesystem::path& stop) {
                if (finished) {
                    held = relvo_relay_testing::handshakes(relay.port(), relvo_relay_testing::kLargestAdmittedHello,
                                                           c.addresses, c.per_address, true, &stop)
                               .upgraded;
                } else {
                    held = relvo_relay_testing::unfinished_handshakes(
                        relay.port(), relvo_relay_testing::kLargestAdmittedHello, c.addresses, c.per_address, &stop);
                }
            });
            expect_under_ceiling(b, c,
                                 std::to_string(held) + (finished ? " kept handshakes" : " unfinished handshakes"));
            EXPECT_GT(held, 0);
        }
    }
}

// The sockets counted as the relay's are those on its listeners' address
// and port, IPv4 and IPv6: not a client socket of another flood that has
// the same port number on another loopback address.
TEST(RelayTesting, RelaySocketsAreThoseOnTheRelaysAddressAndPort) {
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    };
    const auto v4 = [](const char* ip, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    };
    // The relay: listening on 127.0.0.1 and ::1 on one port.
    Fd listen4{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in at = v4("127.0.0.1", 0);
    ASSERT_EQ(::bind(listen4.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listen4.fd, 8), 0);
    socklen_t len = sizeof at;
    ::getsockname(listen4.fd, reinterpret_cast<sockaddr*>(&at), &len);
    const std::uint16_t port = ntohs(at.sin_port);
    Fd listen6{::socket(AF_INET6, SOCK_STREAM, 0)};
    sockaddr_in6 at6{};
    at6.sin6_family = AF_INET6;
    at6.sin6_port = htons(port);
    at6.sin6_addr = in6addr_loopback;
    const int one = 1;
    ::setsockopt(listen6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ASSERT_EQ(::bind(listen6.fd, reinterpret_cast<sockaddr*>(&at6), sizeof at6), 0);
    ASSERT_EQ(::listen(listen6.fd, 8), 0);
    // A client of each, accepted.
    Fd client4{::socket(AF_INET, SOCK_STREAM, 0)}, client6{::socket(AF_INET6, SOCK_STREAM, 0)};
    ASSERT_EQ(::connect(client4.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::connect(client6.fd, reinterpret_cast<sockaddr*>(&at6), sizeof at6), 0);
    Fd accepted4{::accept(listen4.fd, nullptr, nullptr)}, accepted6{::accept(listen6.fd, nullptr, nullptr)};
    // Other floods' clients on 127.0.0.2 and .3 with the relay's port
    // number, to a server of their own.
    Fd other{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in there = v4("127.0.0.1", 0);
    ASSERT_EQ(::bind(other.fd, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
    ASSERT_EQ(::listen(other.fd, 8), 0);
    len = sizeof there;
    ::getsockname(other.fd, reinterpret_cast<sockaddr*>(&there), &len);
    std::deque<Fd> strangers;
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
        const int fd = strangers.emplace_back(::socket(AF_INET, SOCK_STREAM, 0)).fd;
        sockaddr_in from = v4(ip, port);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
    }

    const auto sockets = relvo_relay_testing::relay_sockets(port);
    EXPECT_EQ(sockets.size(), 2u);
    for (const auto& s : sockets) EXPECT_EQ(s.state, 1);  // established
}

// Setup channels whose one end sends 9 MiB to the other, which reads
// nothing, in three rounds, each round's connections closing once the
// relay has ended its readers: each of the relay's sockets holds no more
// than its fixed send buffer, and what it held for a reader it ended goes
// with the connection rather than staying in the kernel.
TEST(RelayUnderLoad, NonReadingClientsClosedAndReplaced) {
    for (const Ceiling& c : kCeilings) {
        SCOPED_TRACE(c.name);
        relvo_relay_testing::NonReadingFlood flood;
        const Beside b = flood_beside(c, [&](const RelayProcess& relay, const std::filesystem::path&) {
            flood = relvo_relay_testing::non_reading(relay.port(), 3, 24, 12, 36, false, 45s);
        });
        expect_under_ceiling(b, c, std::to_string(flood.readers) + " readers that don't read");
        EXPECT_EQ(flood.readers, 3 * 24);
        EXPECT_EQ(flood.ended, flood.readers);
        EXPECT_LE(flood.largest_send_queue, 2 * relvo_relay::kSocketSendBuffer);
        EXPECT_EQ(flood.orphans_with_data, 0u);
        std::cout << "[ figures  ] largest send queue " << flood.largest_send_queue << " bytes, slowest end "
                  << flood.slowest.count() << " ms" << std::endl;
    }
}

// A reader that doesn't read and pings while the relay's write to it is
// blocked (so that its pong waits behind the write, and the reading of its
// connection with it) is ended at the write's deadline, 30 s, rather than
// kept until the idle time.
TEST(RelayUnderLoad, APingWhileTheWriteIsBlocked) {
    RelayProcess relay(test_ca());
    const auto flood = relvo_relay_testing::non_reading(relay.port(), 1, 4, 4, 4, true, 60s);
    EXPECT_EQ(flood.readers, 4);
    EXPECT_EQ(flood.ended, 4);
    EXPECT_LE(flood.slowest, 40s);
    EXPECT_EQ(flood.orphans_with_data, 0u);
    EXPECT_TRUE(relay.running());
}

// 2,000 room connections that open their WebSocket and never send the
// first message are all closed with the reason, no sooner than the time
// limit after their connection began.
TEST(RelayUnderLoad, IdleConnectionsAreClosedAtTheTimeLimit) {
    constexpr int kAuthTime = 8;
    // A budget whose unproven half holds them all, and an unproven share
    // whose /16's holds them all (they come from one).
    RelayProcess relay(test_ca(), {"--auth-time", std::to_string(kAuthTime), "--max-memory", std::to_string(4096 * kMiB),
                                   "--max-unproven-per-address", "125"});
    setenv("IDLE_CLIENTS", "2000", 1);
    const json out = scenario("idle", relay);
    unsetenv("IDLE_CLIENTS");
    EXPECT_EQ(out["errors"], json::array());
    EXPECT_EQ(out["closed"], 2000);
    EXPECT_EQ(out["reasons"], json({{"1008 " + std::string(relvo_relay::kNoAuthInTime), 2000}}));
    EXPECT_GE(out["earliest"].get<double>(), kAuthTime - 0.05);
    // Generous: the latest also waited for its own handshake among 2,000.
    EXPECT_LE(out["latest"].get<double>(), kAuthTime + 60);
    EXPECT_TRUE(relay.running());
    std::cout << "[ figures  ] 2000 idle connections closed between " << out["earliest"] << " and "
              << out["latest"] << " s after each began (limit " << kAuthTime << " s)" << std::endl;
}

TEST(RelayUnderLoad, OneAddressOverItsConnectionAndRoomLimits) {
    RelayProcess relay(test_ca(), {"--max-connections-per-address", "3", "--max-rooms-per-address", "5"});
    const json conns = scenario("connection_limits", relay);
    EXPECT_EQ(conns["over"]["code"], 1008);
    EXPECT_EQ(conns["over"]["reason"], relvo_relay::kConnectionsFromAddress);
    EXPECT_TRUE(conns["other_address_open"]);
    EXPECT_TRUE(conns["after_one_left_open"]);

    const json rooms = scenario("room_loop", relay);
    const std::string made(relvo_relay::kRoomMade), refused(relvo_relay::kRoomsFromAddress);
    EXPECT_EQ(rooms["answers"], json({made, made, made, made, made, refused, refused, refused}));
    EXPECT_EQ(rooms["other_address"], made);
}

// While connections crowd the listener's queue, an address over its
// limits is told so once a second at most, and its other connections
// refused are held, unread, for a second before they are cut: cut at once,
// a flood that opens again as soon as it is cut would keep the queue full.
// Once the queue is short they are cut at once. (The relay is stopped
// while the queue fills, so that it finds it crowded; the connection let
// in is let in before that.)
TEST(RelayUnderLoad, RefusedConnectionsAreHeldASecondWhileTheQueueIsCrowded) {
    // The time to sign in well past this test's looks, so that the one
    // told (and the admitted one) are still open at the last.
    RelayProcess relay(test_ca(), {"--max-connections-per-address", "1", "--auth-time", "60"});
    const std::string from = "127.9.0.1";
    const int admitted = relvo_relay_testing::tcp_to_relay(from, relay.port());
    ASSERT_GE(admitted, 0);
    // Let in before the relay stops (its server's flight is the proof): of
    // connections that wait together, any may take the address's one place.
    const auto hello = relvo_relay_testing::TlsClients({}).hello();
    ASSERT_EQ(::send(admitted, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    pollfd flight{admitted, POLLIN, 0};
    ASSERT_EQ(::poll(&flight, 1, 20'000), 1) << "the first connection had no server flight";
    ASSERT_FALSE(relvo_relay_testing::ended_by_relay(admitted, 0ms));
    ASSERT_EQ(::kill(relay.pid(), SIGSTOP), 0);
    std::vector<int> refused;
    for (int n = 0; n < 100; ++n) {
        const int fd = relvo_relay_testing::tcp_to_relay(from, relay.port());
        if (fd >= 0) refused.push_back(fd);
    }
    // The relay takes every connection after this moment, so none it holds
    // can be let go before a second from it has passed.
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(relay.pid(), SIGCONT), 0);
    ASSERT_EQ(refused.size(), 100u);
    std::vector<bool> done(refused.size(), false);
    const auto look = [&] {
        int n = 0;
        for (std::size_t i = 0; i < refused.size(); ++i) {
            if (!done[i] && relvo_relay_testing::ended_by_relay(refused[i], 0ms)) done[i] = true;
            n += done[i];
        }
        return n;
    };
    // The first cut at once, then the rest of the relay's turn: those taken
    // while more than 32 waited are held, so at most the last 32 are cut.
    int at_once = 0;
    while ((at_once = look()) == 0 && std::chrono::steady_clock::now() - resumed < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(at_once, 1);
    std::this_thread::sleep_for(200ms);
    at_once = look();
    const auto looked = std::chrono::steady_clock::now() - resumed;
    if (looked < 999ms) {
        EXPECT_LE(at_once, 40);
    } else {
        // This test was kept off the processor past the hold: what it saw
        // can't tell the held from the cut.
        std::cout << "[ figures  ] looked "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(looked).count()
                  << " ms after the relay went on, past the hold: " << at_once << " ended" << std::endl;
    }
    // The held ones are cut a second or so after they came; the one told
    // (its TLS handshake waits for a hello) only at the time to sign in.
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (look() < 99 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(look(), 99);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(look(), 99);
    EXPECT_FALSE(relvo_relay_testing::ended_by_relay(admitted, 0ms));
    for (const int fd : refused) ::close(fd);
    ::close(admitted);
    EXPECT_TRUE(relay.running());
}

// When the relay first sent something on `fd` (the kernel's stamp of its
// first bytes' arrival), waiting at most `wait`; none if nothing came.
std::optional<std::chrono::nanoseconds> first_bytes_at(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char byte;
    iovec v{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, MSG_DONTWAIT) != 1) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        }
    }
    return std::nullopt;
}

// A crowd's connections waiting in the listener's queue are taken from it
// at once, each only classed by its network, and let in in turns by
// network: a new device's connection, behind 500 of one network's in the
// queue, has the server's first flight before most of them (a few dozen
// go first while the queue is taken; at most 200 are let). Before, the
// relay let the queue in in the order it came, and the device waited
// behind nearly every one (390 to 500 went first, on 2 processors or 8).
// Told by when the kernel received each connection's first bytes, so
// that it doesn't matter when this test looks. (The relay is stopped
// while the queue fills.)
TEST(RelayUnderLoad, ANewDeviceBehindACrowdInTheListenersQueueIsLetInFirst) {
    RelayProcess relay(test_ca(), {"--max-connections-per-address", "64", "--max-unproven-per-address", "64",
                                   "--auth-time", "60"});
    const auto hello = relvo_relay_testing::TlsClients({}).hello();
    const auto open_with_hello = [&](const std::string& from) {
        const int fd = relvo_relay_testing::tcp_to_relay(from, relay.port());
        if (fd < 0) return -1;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    ASSERT_EQ(::kill(relay.pid(), SIGSTOP), 0);
    std::vector<int> crowd;
    for (int n = 0; n < 500; ++n) {
        // 2 from each of 250 addresses of one /16.
        const int fd = open_with_hello("127.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
        if (fd >= 0) crowd.push_back(fd);
    }
    const int device = open_with_hello("127.10.0.1");
    ASSERT_EQ(::kill(relay.pid(), SIGCONT), 0);
    ASSERT_EQ(crowd.size(), 500u);
    ASSERT_GE(device, 0);
    const auto device_at = first_bytes_at(device, 20'000ms);
    ASSERT_TRUE(device_at) << "the device had no server flight";
    int before = 0, flights = 0;
    for (const int fd : crowd) {
        const auto at = first_bytes_at(fd, 20'000ms);
        flights += at.has_value();
        before += at && *at < *device_at;
    }
    std::cout << "[ figures  ] " << before << " of the crowd's " << flights
              << " server flights went out before the device's" << std::endl;
    EXPECT_EQ(flights, 500);
    EXPECT_LE(before, 200);
    for (const int fd : crowd) ::close(fd);
    ::close(device);
    EXPECT_TRUE(relay.running());
}

// Every honest exchange beside the flood was served: a fresh room founded
// and asked, a new request in a room in use, the pair in a room since the
// start, and a member coming back to its room, each from a network of its
// own.
void expect_served_with_returning(const relvo_relay_testing::ReturningBeside& b, const std::string& what) {
    ASSERT_TRUE(b.ready) << "the honest devices didn't get in";
    EXPECT_TRUE(b.idle.all_served()) << "idle: " << b.idle.describe();
    EXPECT_TRUE(b.returning_idle.all_served()) << "idle: " << b.returning_idle.describe();
    EXPECT_TRUE(b.flood.all_served()) << what << ": " << b.flood.describe();
    EXPECT_TRUE(b.returning_flood.all_served()) << what << ": member coming back " << b.returning_flood.describe();
    EXPECT_TRUE(b.flood_went_on);
    std::cout << "[ figures  ] idle: " << b.idle.describe() << "; member coming back "
              << b.returning_idle.describe() << std::endl;
    std::cout << "[ figures  ] " << what << ": " << b.flood.describe() << "; member coming back "
              << b.returning_flood.describe() << std::endl;
}

// Signers of rooms nobody makes, 8 from each of 256 /64s of one IPv6 /48,
// made again as the relay ends them: the /48 holds no more unproven
// connections than its share, each only until the time to sign in is up,
// so new devices of other networks are served.
TEST(RelayUnderLoad, PendingSignersFromOneIPv6NetworkLeaveNewDevicesServed) {
    relvo_relay_testing::OwnNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.error();
    relvo_relay_testing::PendingFlood flood;
    {
        RelayProcess relay(test_ca());
        auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        std::vector<std::string> sources;
        for (int n = 0; n < 256; ++n) sources.push_back(relvo_relay_testing::v6_in_own_64(n));
        const auto b = relvo_relay_testing::returning_beside(relay, *tls, [&](const std::filesystem::path& stop) {
            flood = relvo_relay_testing::pending_signers(relay.port(), test_ca().ca().string(), sources, 8, stop);
        });
        expect_served_with_returning(b, "2,048 pending signers from one /48");
        EXPECT_TRUE(relay.running());
    }
    std::cout << "[ figures  ] pending signers signed in " << flood.signed_in << ", not let in " << flood.failed
              << std::endl;
    // The /48's 32, and refusals told at once (64 at a time, each taking
    // up to the close's 10 s): nowhere near the 1,194 the unproven half
    // would hold.
    EXPECT_GT(flood.signed_in, 0);
    EXPECT_LT(flood.signed_in, 400);
}

// What a device waits for the relay before it gives up: a side-band query
// has 10 s from its connect on. An honest exchange slower than that is one
// the device didn't get.
constexpr auto kDeviceWaits = 10s;

// Signers of rooms nobody makes, 8 from one address of each of 256 /24s,
// each /24 in a /16 of its own, each opened again as soon as the relay ends
// it (the unproven half is full, so every newcomer makes the relay cut
// another, which comes straight back): the flood's churn of accepts, TLS
// handshakes and checks lands on the network threads and the checks'
// pool, never on the hub's; an untouched address's
// TLS setup, a fresh room, a new request, the kept pair and a member
// coming back are each served within what a device waits.
TEST(RelayUnderLoad, SignersThatNeverProveReopenedAtOnceLeaveHonestTrafficServed) {
    relvo_relay_testing::OwnNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.error();
    relvo_relay_testing::ReopeningFlood flood;
    {
        RelayProcess relay(test_ca());
        auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        std::vector<std::string> sources;
        for (int n = 0; n < 256; ++n) sources.push_back(relvo_relay_testing::v4_in_ten(n));
        const auto b = relvo_relay_testing::returning_beside(
            relay, *tls,
            [&](const std::filesystem::path& stop) {
                flood = relvo_relay_testing::reopening_signers(relay.port(), test_ca().ca().string(), sources, 8,
                                                               stop);
            },
            5, 1s, kDeviceWaits);
        expect_served_with_returning(b, "2,048 signers that never prove, reopened at once");
        EXPECT_TRUE(relay.running());
    }
    std::cout << "[ figures  ] signers signed in " << flood.signed_in << ", not let in " << flood.failed << std::endl;
    // More than the unproven half holds: the flood churned.
    EXPECT_GT(flood.signed_in + flood.failed, 2048);
}

// Two members of a group signed in to its room before anyone made it, each
// from a network of its own, wait unproven; then signers that never prove
// come back at once from more networks than the unproven half holds
// connections (a 64 MiB budget), each network with one connection at a
// time. The members are never cut for them: the room is made and a frame
// of one reaches the other.
TEST(RelayUnderLoad, MembersWaitingForTheirRoomAreNotCutForNetworksThatWouldHoldAsMuch) {
    relvo_relay_testing::OwnNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.error();
    RelayProcess relay(test_ca(), relvo_relay_testing::setup_flood_limits());
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    const relvo_relay_testing::TestGroup group(0x7a);
    const relvo_relay_testing::TestRoom room(group, 0x7b);
    boost::asio::io_context io;
    auto maker = relvo_relay_testing::Client::connect(io, *tls, relay.port(),
                                                      room.path(relvo_relay::Target::Kind::Signer), "127.150.0.1");
    auto other = relvo_relay_testing::Client::connect(io, *tls, relay.port(),
                                                      room.path(relvo_relay::Target::Kind::Signer), "127.151.0.1");
    ASSERT_TRUE(maker && other);
    ASSERT_TRUE(maker->send(*room.auth(relvo_relay_testing::unix_now())));
    ASSERT_TRUE(other->send(*room.auth(relvo_relay_testing::unix_now())));

    relvo_relay_testing::ReopeningFlood flood;
    relvo_relay_testing::Flooding flooding([&](const std::filesystem::path& stop) {
        std::vector<std::string> sources;
        for (int n = 0; n < 256; ++n) sources.push_back(relvo_relay_testing::v4_in_ten(n));
        flood = relvo_relay_testing::reopening_signers(relay.port(), test_ca().ca().string(), sources, 1, stop);
    });
    // Every connection of the flood tried once, and the flood churning
    // (within the members' 10 s to sign in).
    flooding.wait_sent(3s);
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(maker->send(*room.init()));
    const auto made = maker->recv(5s);
    EXPECT_TRUE(made && made->text && made->as_text() == "OK:room made")
        << (maker->closed() ? "maker cut: " + maker->closed()->reason : std::string("no answer"));
    const crypto::Bytes frame(64, 0x5a);
    EXPECT_TRUE(maker->send(frame));
    const auto carried = other->recv(5s);
    EXPECT_TRUE(carried && carried->bytes == frame)
        << (other->closed() ? "member cut: " + other->closed()->reason : std::string("nothing came"));
    flooding.stop();
    std::cout << "[ figures  ] signers signed in " << flood.signed_in << ", not let in " << flood.failed << std::endl;
    EXPECT_TRUE(relay.running());
}

// Setup channels from many networks, each address within its share, joined
// with unfinished messages as far as the joined quarter takes them and
// alone until the unproven half is full (setup_channels_from_many_networks):
// a new device of another network takes the place of the oldest unproven
// connection of the heaviest network, so it is served.
TEST(RelayUnderLoad, JoinedSetupChannelsFromManyNetworksLeaveNewDevicesServed) {
    RelayProcess relay(test_ca(), relvo_relay_testing::setup_flood_limits());
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::SetupFlood flood;
    const auto b = relvo_relay_testing::returning_beside(relay, *tls, [&](const std::filesystem::path& stop) {
        flood = relvo_relay_testing::setup_channels_from_many_networks(relay, test_ca().ca().string(), stop);
    });
    expect_served_with_returning(b, "setup channels from many networks");
    const json pairs = json::parse(flood.pairs.empty() ? "{}" : flood.pairs);
    const json alone = json::parse(flood.alone.empty() ? "{}" : flood.alone);
    std::cout << "[ figures  ] pairs joined " << pairs["joined"] << ", their ends: " << pairs["reasons"].dump()
              << "; ends alone: " << alone["reasons"].dump() << ", " << alone["sent_all"] << " held" << std::endl;
    EXPECT_GT(pairs.value("joined", 0), 0) << pairs.dump();
    EXPECT_GT(alone.value("sent_all", 0), 0) << alone.dump();
}

// Floods of durable writes beside honest traffic sampled every two seconds
// (a fresh exchange, a new request and the kept pair): every honest
// exchange is served. The store's writes wait on the disk, none of it under
// the lock every connection needs. The write limits are lifted, so that
// what stands between the flood and the honest is the writer alone.
std::vector<std::string> unlimited_writes(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--max-writes-at-once", "1000000000", "--max-moves-at-once", "1000000000"});
    return args;
}

void expect_honest_served(const relvo_relay_testing::HonestBeside& h, const std::string& what) {
    ASSERT_TRUE(h.ready) << "the honest traffic didn't start";
    EXPECT_TRUE(h.idle.all_served()) << "idle: " << h.idle.describe();
    EXPECT_TRUE(h.flood.all_served()) << "beside " << what << ": " << h.flood.describe();
    std::cout << "[ figures  ] idle: " << h.idle.describe() << "\n[ figures  ] beside " << what << ": "
              << h.flood.describe() << std::endl;
}

std::string describe(const relvo_relay_testing::WriteFlood& f) {
    std::string out = std::to_string(f.writes) + " writes answered OK, " + std::to_string(f.failures) + " broken;";
    for (const auto& [text, n] : f.answers) out += " " + std::to_string(n) + " \"" + text + "\"";
    return out;
}

TEST(RelayUnderLoad, NewRoomsWithRegistrationsFromManyNetworksLeaveHonestTrafficServed) {
    RelayProcess relay(test_ca(), unlimited_writes());
    std::vector<std::string> networks;
    for (int n = 0; n < 64; ++n) networks.push_back(relvo_relay_testing::v4_in_own_16(n));
    relvo_relay_testing::WriteFlood flood;
    const auto h = relvo_relay_testing::honest_beside(
        relay.port(), test_ca().ca().string(),
        [&](const std::atomic<bool>& stop) {
            flood = relvo_relay_testing::founding_flood(relay.port(), test_ca().ca().string(), networks, 64, 1000,
                                                        stop, 0x70, 64);
        },
        14s);
    expect_honest_served(h, "rooms with 64 registrations from 64 /16s (" + describe(flood) + ")");
    EXPECT_GT(flood.writes, 64);
}

// Writes from 1,024 addresses, 4 of each of 256 /16s, each within its
// address's and its networks' limits (a burst of 32, then one a second), on
// a connection each: rooms, and 64 registrations in each. The hub works
// through the flood's messages one connection at a time; accepting, TLS
// and the opening of a new device's connection don't wait for it, so every
// honest exchange is served within what a device waits.
TEST(RelayUnderLoad, WritesWithinTheirLimitsFromManyNetworksLeaveHonestTrafficServed) {
    relvo_relay_testing::OwnNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.error();
    relvo_relay_testing::WriteFlood flood;
    relvo_relay_testing::HonestBeside h;
    {
        RelayProcess relay(test_ca());
        std::vector<std::string> addresses;
        for (int n = 0; n < 256; ++n)
            for (int k = 0; k < 4; ++k) addresses.push_back(relvo_relay_testing::v4_in_ten(n, k));
        h = relvo_relay_testing::honest_beside(
            relay.port(), test_ca().ca().string(),
            [&](const std::atomic<bool>& stop) {
                flood = relvo_relay_testing::founding_flood(relay.port(), test_ca().ca().string(), addresses, 64,
                                                            1000, stop, 0x70, static_cast<int>(addresses.size()));
            },
            14s, 3, 1s, 2s, kDeviceWaits);
        EXPECT_TRUE(relay.running());
    }
    expect_honest_served(h, "writes from 1,024 addresses of 256 /16s (" + describe(flood) + ")");
    EXPECT_GT(flood.writes, 1024);
}

TEST(RelayUnderLoad, RepeatedMovesFromOneNetworkLeaveHonestTrafficServed) {
    RelayProcess relay(test_ca(), unlimited_writes());
    std::vector<std::string> addresses;
    for (int n = 0; n < 32; ++n) addresses.push_back(relvo_relay_testing::v4_in_one_24(n));
    relvo_relay_testing::WriteFlood flood;
    const auto h = relvo_relay_testing::honest_beside(
        relay.port(), test_ca().ca().string(),
        [&](const std::atomic<bool>& stop) {
            flood = relvo_relay_testing::moving_flood(relay.port(), test_ca().ca().string(), addresses, stop);
        },
        14s);
    expect_honest_served(h, "moves from 32 addresses of one /24 (" + describe(flood) + ")");
    EXPECT_GT(flood.answers[std::string(relvo_relay::kMoved)], 32);
}

TEST(RelayUnderLoad, ExpiryOfThousandsOfGroupsLeavesHonestTrafficServed) {
    constexpr int kIdle = 20;
    RelayProcess relay(test_ca(), unlimited_writes({"--room-idle-time", std::to_string(kIdle)}));
    std::vector<std::string> addresses;
    for (int n = 0; n < 32; ++n) addresses.push_back(relvo_relay_testing::v4_in_own_16(n));
    const auto left = relvo_relay_testing::groups_left(relay.port(), test_ca().ca().string(), addresses, 62);
    ASSERT_EQ(left.writes, 32 * 62) << describe(left);
    // Expiry needs nothing from outside: the flood is the relay's own sweep.
    // The last group expires at most the idle time after the groups were
    // all made, which the window sampled beside it outlasts by 12 s however
    // long the making took; on a slow build the first groups may expire
    // during the idle samples already, which changes no exchange's being
    // served (the benchmark, not this test, compares the times).
    const auto h = relvo_relay_testing::honest_beside(
        relay.port(), test_ca().ca().string(),
        [&](const std::atomic<bool>& stop) {
            while (!stop) std::this_thread::sleep_for(50ms);
        },
        std::chrono::seconds(kIdle + 12), 2);
    expect_honest_served(h, "expiry of " + std::to_string(left.writes) + " groups");
}

// A disk that takes its time holds only the change waiting for it. While
// the relay's sync of a new room hangs (the preloaded library holds every
// sync while the hold file exists), a pair in a room in use goes on
// exchanging; once the disk answers, the room's maker is told it is made.
TEST(RelayUnderLoad, AChangeWaitingOnTheDiskHoldsNoOtherConnection) {
    const relvo_relay_testing::TempDir held;
    const std::filesystem::path hold = held.path() / "hold";
    const std::filesystem::path holding = held.path() / "hold.held";
    std::string sanitizer = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) sanitizer = std::string(options) + ":" + sanitizer;
    // Only the relay's environment: the variables go again once it runs.
    setenv("LD_PRELOAD", RELVO_RELAY_HELD_SYNC, 1);
    setenv("RELVO_TEST_HOLD_SYNC", hold.c_str(), 1);
    const std::string asan_before = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    const bool had_asan = std::getenv("ASAN_OPTIONS") != nullptr;
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    std::optional<RelayProcess> relay;
    try {
        relay.emplace(test_ca());
    } catch (...) {
    }
    unsetenv("LD_PRELOAD");
    unsetenv("RELVO_TEST_HOLD_SYNC");
    if (had_asan) setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(relay);

    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    relvo_relay_testing::WellBehaved good(*tls, relay->port());
    ASSERT_TRUE(good.ready);

    std::ofstream(hold) << "held";
    const relvo_relay_testing::TestGroup group(0x71);
    const relvo_relay_testing::TestRoom room(group, 0x72);
    boost::asio::io_context io;
    auto maker = relvo_relay_testing::Client::connect(io, *tls, relay->port(), room.path(relvo_relay::Target::Kind::Signer));
    ASSERT_TRUE(maker);
    ASSERT_TRUE(maker->send(*room.auth(relvo_relay_testing::unix_now())));
    ASSERT_TRUE(maker->send(*room.init()));
    // The writer is in the sync (bounds a hang only).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(holding) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(holding));

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(good.exchange()) << "exchange " << i << " while the disk holds a change";
    std::filesystem::remove(hold);
    const auto made = maker->recv();
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->text);
    EXPECT_EQ(made->as_text(), "OK:room made");
}

}  // namespace
