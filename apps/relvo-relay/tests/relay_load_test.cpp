// The real relvo-relay under load and abuse on loopback: floods of setup
// channels nobody joins, idle connections that never sign in, one address
// over its connection and room limits. The Python clients of
// relay_client.py take source addresses of their own in 127.0.0.0/8 so that
// the per-address limits see many clients; the well-behaved exchange runs
// here in C++, apart from the flood's process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "relvo_relay/hub.hpp"
#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using nlohmann::json;
using relvo_relay_testing::Client;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TempDir;
using relvo_relay_testing::TestCa;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;
using relvo_relay_testing::unix_now;
using relvo_relay::Target;
using namespace std::chrono_literals;

const TestCa& test_ca() {
    static const TestCa ca;
    return ca;
}



json scenario(const std::string& name, const RelayProcess& relay) {
    const auto ran = relvo_relay_testing::run(
        {"/usr/bin/python3", RELVO_RELAY_CLIENT, name, relay.url(), test_ca().ca().string()}, 240s);
    EXPECT_EQ(ran.status, 0) << name << " printed: " << ran.out;
    return json::parse(ran.out.empty() ? "{}" : ran.out);
}

std::string text_of(const std::optional<Client::Received>& m) {
    return m && m->text ? m->as_text() : "<no text>";
}

// A group whose room this relay knows, with one signer in it that answers
// whatever a requester asks.
struct WellBehaved {
    WellBehaved(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port)
        : io(io), tls(tls), port(port), group(0x61), room(group, 0x62),
          relay_key(*relvo_relay_testing::RelayKey::from_secret_bytes(relvo_relay_testing::filled(0x63))) {
        signer = Client::connect(io, tls, port, room.path(Target::Kind::Signer));
        if (!signer || !signer->send(*room.auth(unix_now())) || !signer->send(*room.init())) return;
        made = text_of(signer->recv());
    }

    // A requester signs in, sends a 1 KiB request and waits for the signer's
    // 1 KiB answer; how long that took, or none if it failed.
    std::optional<std::chrono::milliseconds> exchange() {
        const auto began = std::chrono::steady_clock::now();
        crypto::ByteArray<32> nonce{};
        nonce[0] = ++count;
        auto requester = Client::connect(io, tls, port, room.path(Target::Kind::Requester));
        if (!requester || !requester->send(*room.token(relay_key, unix_now(), nonce))) return std::nullopt;
        const crypto::Bytes request(1024, count), answer(1024, static_cast<std::uint8_t>(~count));
        if (!requester->send(request)) return std::nullopt;
        const auto asked = signer->recv();
        if (!asked || asked->bytes != request || !signer->send(answer)) return std::nullopt;
        const auto answered = requester->recv();
        if (!answered || answered->bytes != answer) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }

    boost::asio::io_context& io;
    boost::asio::ssl::context& tls;
    std::uint16_t port;
    TestGroup group;
    TestRoom room;
    relvo_relay_testing::RelayKey relay_key;
    std::unique_ptr<Client> signer;
    std::string made;
    std::uint8_t count = 0;
};

// Samples a process's resident memory until stopped; keeps the highest.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const std::size_t now = relvo_relay_testing::resident_bytes(pid);
                  std::size_t seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    std::size_t peak() const { return peak_.load(); }

private:
    std::atomic<std::size_t> peak_{0};
    std::jthread thread_;
};

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kHeldLimit = 64 * kMiB;

// The flood of the twelve clients and of five hundred: each opens a setup
// channel nobody joins and sends 31 messages of 256 KiB. What the relay may
// hold beyond the held-bytes limit is stated per client: the part of a
// message it reads before booking it (64 KiB), one read chunk (64 KiB) and
// the TLS and WebSocket state of a connection busy with large records
// (under 64 KiB); and 24 MiB for the allocator's slack and everything else.
TEST(RelayUnderLoad, FloodsStayUnderTheHeldLimitWhileARequestIsAnswered) {
    for (const int clients : {12, 500}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        RelayProcess relay(test_ca(), {"--max-held-bytes", std::to_string(kHeldLimit)});
        boost::asio::io_context io;
        auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
        WellBehaved good(io, *tls, relay.port());
        ASSERT_EQ(good.made, "OK:room made");
        ASSERT_TRUE(good.exchange());

        const std::size_t before = relvo_relay_testing::resident_bytes(relay.pid());
        const std::size_t margin = 24 * kMiB + static_cast<std::size_t>(clients) * 192 * 1024;
        TempDir dir;
        const auto stop = dir.path() / "stop";
        setenv("FLOOD_CLIENTS", std::to_string(clients).c_str(), 1);
        setenv("FLOOD_STOP", stop.c_str(), 1);
        PeakSampler sampler(relay.pid());
        json flood;
        std::atomic<bool> flood_done = false;
        std::jthread flooding([&] {
            flood = scenario("flood", relay);
            flood_done = true;
        });

        // Once the relay holds most of what it may, a request and its
        // answer go through while the flood goes on.
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (relvo_relay_testing::resident_bytes(relay.pid()) < before + kHeldLimit * 3 / 4 && !flood_done &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(flood_done) << "the flood ended before it filled the relay";
        std::chrono::milliseconds slowest{0};
        for (int i = 0; i < 5; ++i) {
            const auto took = good.exchange();
            ASSERT_TRUE(took) << "exchange " << i;
            slowest = std::max(slowest, *took);
        }
        const bool flood_went_on = !flood_done;
        // Every client is through sending before the first ones let go.
        const auto sent = std::filesystem::path(stop.string() + ".sent");
        while (!std::filesystem::exists(sent) && !flood_done && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
        }
        std::ofstream(stop.string()) << "stop\n";
        flooding.join();

        // Every client either was refused as a full queue or sent all it
        // had (at most 8 × 7.75 MiB fit at once).
        const std::string full = "1008 " + std::string(relvo_relay::kSetupHeld);
        EXPECT_EQ(flood["errors"], json::array());
        EXPECT_EQ(flood["reasons"].size(), 1u) << flood.dump();
        EXPECT_LE(flood["sent_all"].get<int>(), 8);
        EXPECT_EQ(flood["reasons"].value(full, 0) + flood["sent_all"].get<int>(), clients);
        EXPECT_TRUE(flood_went_on);
        EXPECT_LE(sampler.peak(), before + kHeldLimit + margin)
            << "peak " << sampler.peak() / kMiB << " MiB, before " << before / kMiB << " MiB";

        // Once the flood stops, the memory goes back to within 20% of where
        // it began (the relay has a moment to finish its closes).
        std::size_t after = relvo_relay_testing::resident_bytes(relay.pid());
        const auto settle = std::chrono::steady_clock::now() + 10s;
        while (after > before + before / 5 && std::chrono::steady_clock::now() < settle) {
            std::this_thread::sleep_for(100ms);
            after = relvo_relay_testing::resident_bytes(relay.pid());
        }
        // Twelve clients leave the relay within 20% of where it began. Five
        // hundred leave about 4 MiB behind the first time (the allocator's
        // and the libraries' working sets for that many connections; a
        // second such flood adds about 1 MiB): bound here at 6 MiB.
        const std::size_t allowed = clients <= 12 ? before / 5 : 6 * kMiB;
        EXPECT_LE(after, before + allowed) << "before " << before << ", after " << after;
        EXPECT_TRUE(good.exchange());
        std::cout << "[ figures  ] " << clients << " flooding clients: relay RSS " << before / 1024
                  << " KiB before, peak " << sampler.peak() / 1024 << " KiB, after " << after / 1024
                  << " KiB; slowest request and answer during the flood " << slowest.count() << " ms"
                  << std::endl;
        unsetenv("FLOOD_CLIENTS");
        unsetenv("FLOOD_STOP");
    }
}

// 2,000 room connections that open their WebSocket and never send the
// first message are all closed with the reason, no sooner than the time
// limit after their connection began.
TEST(RelayUnderLoad, IdleConnectionsAreClosedAtTheTimeLimit) {
    constexpr int kAuthTime = 8;
    RelayProcess relay(test_ca(), {"--auth-time", std::to_string(kAuthTime)});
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

}  // namespace
