// The relay socket against the real relay and against Python relays that
// stall, ping, close or send too much.
#include <gtest/gtest.h>

#include <fstream>

#include "processes.hpp"
#include "relay_fixture.hpp"
#include "relvo_mac/relay/socket.hpp"

namespace relvo_mac::relay {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::test_ca;

Clock::time_point in(Clock::duration d) {
    return Clock::now() + d;
}

std::string a_room_url(const std::string& base) {
    return base + "/v3/room/00112233445566778899aabbccddeeff?role=signer";
}

int threads_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST(RelayEndpoint, PortsAndTargetsFromTheUrl) {
    struct Row {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    for (const Row& row :
         {Row{"wss://h", "h", 443, "/"}, Row{"wss://h:9", "h", 9, "/"}, Row{"ws://h", "h", 80, "/"},
          Row{"wss://h/v3/room/ab?role=signer", "h", 443, "/v3/room/ab?role=signer"},
          Row{"wss://[::1]:5/x", "::1", 5, "/x"}}) {
        auto e = endpoint(row.url);
        ASSERT_TRUE(e) << row.url << ": " << e.error().to_string();
        EXPECT_EQ(e->host, row.host) << row.url;
        EXPECT_EQ(e->port, row.port) << row.url;
        EXPECT_EQ(e->target, row.target) << row.url;
    }
    auto unparsed = endpoint("not a url");
    ASSERT_FALSE(unparsed);
    EXPECT_EQ(unparsed.error().kind(), io::ErrorKind::other);
}

TEST(RelaySocket, ConnectsWithTheTestCaAndTheRelayHoldsOneConnection) {
    relvo_relay_testing::RelayProcess relay(test_ca());
    auto socket = Socket::connect(a_room_url(relay.url()), test_ca().ca(), in(10s));
    ASSERT_TRUE(socket) << socket.error().to_string();
    EXPECT_TRUE(test::eventually([&] { return test::client_ports(relay.port()).size() == 1; }));
    EXPECT_TRUE(socket->take_watchdog().has_value());
    EXPECT_FALSE(socket->take_watchdog().has_value());
}

TEST(RelaySocket, ConnectRefusals) {
    relvo_relay_testing::RelayProcess relay(test_ca());
    const std::string ca_out = (std::filesystem::temp_directory_path() /
                                ("relay-other-ca-" + std::to_string(::getpid()) + ".pem"))
                                   .string();
    Peer other_host("otherhost", ca_out);
    struct Row {
        std::string name;
        std::string url;
        std::optional<std::filesystem::path> ca;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"system roots only", a_room_url(relay.url()), std::nullopt,
         "certificate verify failed (SSL routines): unable to get local issuer certificate"},
        {"certificate for another host", other_host.url("/"), ca_out,
         "certificate verify failed (SSL routines): hostname mismatch"},
        {"no host", "wss://", test_ca().ca(), "relay URL has no host"},
        {"plain ws", "ws://localhost:" + std::to_string(relay.port()) + "/", test_ca().ca(),
         "the relay URL must use wss"},
    };
    for (const Row& row : rows) {
        const int before = threads_now();
        auto socket = Socket::connect(row.url, row.ca, in(10s));
        ASSERT_FALSE(socket) << row.name;
        EXPECT_EQ(socket.error().kind(), io::ErrorKind::other) << row.name;
        EXPECT_EQ(socket.error().to_string(), row.text) << row.name;
        // Refused before any lookup: no resolver or watchdog thread.
        if (row.name == "no host" || row.name == "plain ws") {
            EXPECT_LE(threads_now(), before) << row.name;
        }
    }
    std::filesystem::remove(ca_out);
    EXPECT_TRUE(test::eventually([&] { return test::client_ports(relay.port()).empty(); }));
}

TEST(RelaySocket, AHostThatDoesNotResolve) {
    auto socket = Socket::connect("wss://nothing-here.invalid", test_ca().ca(), in(10s));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind(), io::ErrorKind::other);
    EXPECT_TRUE(socket.error().to_string() == "relay host didn't resolve" ||
                socket.error().to_string() == "Name or service not known")
        << socket.error().to_string();
}

// A handshake under way at the deadline is cut there, by the watchdog or,
// should its thread be late, by the connecting thread: either way it ends
// with the end of the stream, never the fallback time-out, however late
// either thread runs. On a machine so busy that the lookup and the TCP
// connect took the whole 300 ms, the hello was never sent (the server saw
// nothing, or no connection): then only the failure is certain.
TEST(RelaySocket, AServerSilentAfterTcpIsCutAtTheDeadline) {
    Peer silent("silent");
    auto socket = Socket::connect(silent.url("/"), test_ca().ca(), in(300ms));
    ASSERT_FALSE(socket);
    // What the server saw, if it saw a connection.
    const auto seen = silent.next_line(5s);
    if (seen == "hello") {
        EXPECT_EQ(socket.error(), io::Error::other("stream truncated"));
    } else {
        EXPECT_TRUE(!seen || seen == "nothing") << *seen;
    }
    EXPECT_TRUE(test::eventually([&] { return test::client_ports(silent.port()).empty(); }));
}

class Receiving : public ::testing::Test {
protected:
    Socket connect(const std::string& path) {
        auto socket = Socket::connect(peer.url(path), test_ca().ca(), in(10s));
        EXPECT_TRUE(socket) << socket.error().to_string();
        socket->take_watchdog();
        return std::move(*socket);
    }
    Peer peer{"ws"};
};

TEST_F(Receiving, APingWhileWaitingIsAnsweredAndTheWaitGoesOn) {
    auto socket = connect("/ping");
    auto got = socket.recv(in(10s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->is_text());
    EXPECT_EQ(got->text(), "pong seen");
}

TEST_F(Receiving, TextComesBackAsText) {
    auto socket = connect("/text");
    auto got = socket.recv(in(10s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->is_text());
    EXPECT_EQ(got->text(), "OK:registered");
}

TEST_F(Receiving, ADeadlineAlreadyPassedReadsNothing) {
    auto socket = connect("/text");
    auto late = socket.recv(Clock::now() - 1ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), io::Error::timed_out());
    auto got = socket.recv(in(10s));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(), "OK:registered");
}

TEST_F(Receiving, AServerCloseEndsTheSocket) {
    auto socket = connect("/close");
    for (int i = 0; i < 2; ++i) {
        auto got = socket.recv(in(10s));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), io::ErrorKind::connection_aborted);
        EXPECT_EQ(got.error().to_string(), "the relay closed the connection");
    }
    EXPECT_FALSE(socket.send(crypto::Bytes{1}));
}

TEST_F(Receiving, AMessageOverTheLimitIsAnError) {
    auto at_limit = connect("/max");
    auto whole = at_limit.recv(in(10s));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->bytes.size(), kMaxMessage);

    auto socket = connect("/big");
    auto got = socket.recv(in(10s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), io::ErrorKind::other);
    EXPECT_EQ(got.error().to_string(),
              "The WebSocket message exceeded the locally configured limit");
}

// The server sends nothing until asked, so that the receives before the
// ask can only time out, however late this thread runs.
TEST_F(Receiving, AfterATimeOutTheSameSocketStillReceives) {
    auto socket = connect("/answer");
    auto early = socket.recv(in(100ms));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), io::Error::timed_out());
    ASSERT_TRUE(socket.send(crypto::Bytes{9}));
    auto got = socket.recv(in(10s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got->is_text());
    EXPECT_EQ(got->bytes, (crypto::Bytes{1, 2, 3}));
}

TEST_F(Receiving, AWakerEndsAReceiveAtOnceAsATimeOut) {
    auto socket = connect("/answer");
    const auto waker = socket.waker();
    std::thread([waker] {
        std::this_thread::sleep_for(50ms);
        waker.wake();
    }).detach();
    auto woken = socket.recv(in(30s));
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error(), io::Error::timed_out());
    ASSERT_TRUE(socket.send(crypto::Bytes{9}));
    auto got = socket.recv(in(10s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->bytes, (crypto::Bytes{1, 2, 3}));
}

// A wake that no receive ever runs is dropped with the socket and its
// wakers; the sanitizer build's leak check sees anything it keeps.
TEST_F(Receiving, AWakeNoReceiveRunsIsDroppedWithTheSocket) {
    const Waker waker = [&] {
        auto socket = connect("/answer");
        auto kept = socket.waker();
        kept.wake();
        kept.wake();
        return kept;
    }();
    waker.wake();
}

// A relay worker is detached and may end while its program exits. OpenSSL
// is left up at exit, so one that ends after the program's last handler has
// run leaves no per-thread state behind; the sanitizer build's leak check
// fails the probe's exit otherwise.
TEST(RelaySocketExit, AWorkerThatEndsAsTheProgramExitsLeavesNothingBehind) {
    const test::Folder scratch;
    const auto ran = test::run_to_end(scratch, {RELVO_MAC_EXIT_PROBE});
    EXPECT_EQ(ran.status, 0) << ran.err;
}

}  // namespace
}  // namespace relvo_mac::relay
