/*
 * Runs a listener on a real Unix socket against a separate peer program and checks who is let in,
 * what the handler hears and what comes back. A test starts the service, then the peer under
 * chosen ids, and writes length-prefixed frames to the peer's input. The service's handler appends
 * each body, or the end, to a recorder shared under a mutex, and the test waits for a number of
 * events before comparing them. What the service sends returns through the peer's output.
 */
#include "relvo_mac/xpc/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/io/fd.hpp"
#include "root_scratch.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::xpc {
namespace {

using crypto::Bytes;
using test::Child;
using test::RootScratch;

const std::string kPeer = RELVO_MAC_TEST_PEER;
constexpr std::uint32_t kNobody = 65534;

// What the handler was given, in order: a body, or none for the end.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Bytes>> events;
    // Set in the same locked step as the first event and not written again, so a test that has
    // waited for one event may read it without the lock.
    std::optional<Connection> peer;

    // Counts the end as an event and returns false after 20 seconds. Events that came before the
    // call count too, and more than `count` also passes, so tests compare the whole list
    // afterwards.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; });
    }
    std::vector<std::optional<Bytes>> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A 4-byte big-endian length, then the body: the single byte 0x90 becomes 00 00 00 01 90. A given
// `length` replaces the body's size in the header.
Bytes framed(const Bytes& body, std::optional<std::uint32_t> length = std::nullopt) {
    auto out = test::u32_be(length.value_or(static_cast<std::uint32_t>(body.size())));
    crypto::append(out, body);
    return out;
}

// A group no one is in, standing for the app's: the peer program takes it
// as its effective group, as the app's setgid programs do.
constexpr std::uint32_t kAppGid = 4'000'321;
const std::string kAsApp = std::to_string(kAppGid);

// The panel service of an owner who is root, on a socket anyone may reach,
// letting in only the owner's programs running in the app's group.
class Service {
public:
    Service() {
        io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        // Connecting needs write permission on the socket file. Opening it to everyone leaves the
        // refusal of other users to the listener's own check.
        EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
        listener = Connection::mach_service_listener(std::move(fd));
        listener->listen(0, kAppGid,
                         [r = recorder](const Connection& peer, std::optional<crypto::ByteView> body) {
                             std::lock_guard lock(r->mutex);
                             // One recorder stands for one peer: the first connection is kept, and
                             // an event from any other fails the test.
                             if (!r->peer) r->peer = peer;
                             EXPECT_TRUE(*r->peer == peer);
                             // The body is only a view, so it is copied. An empty message stays a
                             // present, empty value, distinct from the end.
                             r->events.push_back(body ? std::optional(Bytes(body->begin(), body->end())) : std::nullopt);
                             r->changed.notify_all();
                         });
    }
    ~Service() { listener->cancel(); }

    // Declared first because `path` is built from it; it is also destroyed last, after the
    // listener.
    RootScratch scratch;
    std::string path = scratch / "panel.sock";
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::optional<Connection> listener;
};

// Everything the peer program prints: what the service sent it.
Bytes read_all(int fd) { return test::read_to_end(fd); }

TEST(ServiceSockets, PeersThatAreNotTheOwnersAppAreClosedUnheard) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        std::vector<std::string> ids;
    } cases[] = {
        {"another user's program in the app's group", {"--uid", std::to_string(kNobody), "--gid", kAsApp}},
        {"another user's program", {"--uid", std::to_string(kNobody)}},
        {"the owner's program in its own group", {}},
        {"the owner's program in another group", {"--gid", std::to_string(kAppGid + 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        std::vector<std::string> argv{kPeer};
        argv.insert(argv.end(), c.ids.begin(), c.ids.end());
        argv.insert(argv.end(), {"connect", service.path});
        // The result of the write below is ignored because the service may already have closed
        // this peer.
        Child peer(argv, true);
        (void)test::write_pipe(peer.input.get(), framed({0x91, 1, 2, 3}));
        peer.input.reset();
        EXPECT_EQ(read_all(peer.output.get()), Bytes{});  // closed, nothing said
        EXPECT_EQ(peer.wait(), 0);
        // Not even an end is reported for a peer that was refused.
        EXPECT_TRUE(service.recorder->seen().empty());
    }
}

TEST(ServiceSockets, TheAppsMessagesArriveInOrderThenItsEndOnce) {
    SKIP_UNLESS_ROOT();
    Service service;
    Child peer({kPeer, "--gid", kAsApp, "connect", service.path}, true);
    // The third body needs more than two length bytes: 70000 is 00 01 11 70.
    const Bytes one{0x90}, two{0x91, 0, 0, 0, 0}, three(70000, 0x5a);
    Bytes sent = framed(one);
    crypto::append(sent, framed(two));
    crypto::append(sent, framed(three));
    crypto::append(sent, framed({}));  // a message without a frame
    ASSERT_TRUE(test::write_pipe(peer.input.get(), sent));
    peer.input.reset();

    ASSERT_TRUE(service.recorder->wait_for(5));
    EXPECT_EQ(read_all(peer.output.get()), Bytes{});
    EXPECT_EQ(peer.wait(), 0);
    const std::vector<std::optional<Bytes>> expected{one, two, three, Bytes{}, std::nullopt};
    EXPECT_EQ(service.recorder->seen(), expected);
}

TEST(ServiceSockets, AMessageLongerThanOneMebibyteEndsThePeer) {
    SKIP_UNLESS_ROOT();
    Service service;
    Child peer({kPeer, "--gid", kAsApp, "connect", service.path}, true);
    // The longest message is taken; one byte more ends the peer.
    ASSERT_TRUE(test::write_pipe(peer.input.get(), framed(Bytes(kMaxMessage, 7))));
    // Only the header is sent, so the length alone must end the peer. Its input is still open, so
    // the end can't come from the peer finishing by itself.
    ASSERT_TRUE(test::write_pipe(peer.input.get(), test::u32_be(kMaxMessage + 1)));
    ASSERT_TRUE(service.recorder->wait_for(2));
    EXPECT_EQ(read_all(peer.output.get()), Bytes{});  // it sees its end too
    peer.input.reset();
    EXPECT_EQ(peer.wait(), 0);
    const std::vector<std::optional<Bytes>> expected{Bytes(kMaxMessage, 7), std::nullopt};
    EXPECT_EQ(service.recorder->seen(), expected);
}

TEST(ServiceSockets, SendsFromOtherThreadsArriveWholeWhileMessagesFlowIn) {
    SKIP_UNLESS_ROOT();
    Service service;
    Child peer({kPeer, "--gid", kAsApp, "connect", service.path}, true);
    Bytes printed;
    // Drains the output while the test writes, so that a full pipe can't stall the peer.
    std::jthread reader([&] { printed = read_all(peer.output.get()); });
    // On a failed assertion the peer is ended first, so that the reader's
    // join does not wait for it.
    struct EndFirst {
        // Locals are destroyed in reverse order, so this runs before the reader's join only
        // because it is declared after it.
        Child& child;
        ~EndFirst() { child.end(); }
    } end_first{peer};
    // The first message is what gives the test a connection to send on.
    ASSERT_TRUE(test::write_pipe(peer.input.get(), framed({0x90})));
    ASSERT_TRUE(service.recorder->wait_for(1));
    const Connection app = *service.recorder->peer;

    // Two threads send long messages at once while the app keeps talking.
    constexpr int kEach = 20;
    // Message 3 of sender 0xa1 is 100003 bytes: 03, then a1 throughout. A mixed-up or cut message
    // therefore can't match.
    const auto message = [](std::uint8_t sender, int i) {
        Bytes m(100'000 + static_cast<std::size_t>(i), sender);
        m[0] = static_cast<std::uint8_t>(i);
        return m;
    };
    {
        std::jthread a([&] { for (int i = 0; i < kEach; ++i) app.send(message(0xa1, i)); });
        std::jthread b([&] { for (int i = 0; i < kEach; ++i) app.send(message(0xb2, i)); });
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(test::write_pipe(peer.input.get(), framed(Bytes(5000, 1))));
    }
    // Both senders were joined at the end of the block, so the peer's input closes only after
    // every send call has returned.
    peer.input.reset();
    // The opening message, the 50 sent meanwhile and the end make 52.
    ASSERT_TRUE(service.recorder->wait_for(52));
    reader.join();
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(service.recorder->seen().back(), std::nullopt);

    // Whole messages, each thread's in its own order.
    int next[2] = {0, 0};
    crypto::ByteView rest(printed);
    while (!rest.empty()) {
        ASSERT_GE(rest.size(), 4u);
        const std::size_t n = static_cast<std::size_t>(rest[0]) << 24 | rest[1] << 16 | rest[2] << 8 | rest[3];
        ASSERT_GE(rest.size(), 4 + n);
        const Bytes got(rest.begin() + 4, rest.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        ASSERT_GE(got.size(), 2u);
        // Any byte but 0xa1 counts as the second sender; the full comparison below catches a wrong
        // one.
        const int sender = got[1] == 0xa1 ? 0 : 1;
        EXPECT_EQ(got, message(sender == 0 ? 0xa1 : 0xb2, next[sender]));
        ++next[sender];
        rest = rest.subspan(4 + n);
    }
    EXPECT_EQ(next[0], kEach);
    EXPECT_EQ(next[1], kEach);
}

TEST(ServiceSockets, SameConnectionExactlyWhenTheSameObject) {
    test::SocketPair a, b;
    const auto first = Connection::mach_service_listener(std::move(a.helper));
    const auto copy = first;
    EXPECT_TRUE(copy == first);
    EXPECT_FALSE(first == Connection::mach_service_listener(std::move(b.helper)));
}

}  // namespace
}  // namespace relvo_mac::xpc
