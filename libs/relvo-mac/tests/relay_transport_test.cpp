// The relay transport: queued links against relays that stall or send
// notices, and the group loop's and a request's connections through the
// real relay.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "relay_fixture.hpp"
#include "relvo_mac/relay/transport.hpp"

namespace relvo_mac::relay {
namespace {

using namespace std::chrono_literals;
using relvo_core::host::Stamp;
using relvo_relay_testing::RelayProcess;
using test::HandRoom;
using test::Peer;
using test::test_ca;

Clock::time_point deadline_in(Clock::duration d) {
    return Clock::now() + d;
}

Settings settings_for(const std::string& url) {
    return Settings{url, test_ca().ca()};
}

// What the transport told the loop, in order, taken from a real inbox as
// the loop would take it. Nothing is taken before a test asks, so frames
// stay in flight until then.
class Recorder {
public:
    struct Event {
        std::string kind;
        Stamp stamp;
        std::uint64_t number = 0;
        std::uint64_t channel = 0;
        crypto::Bytes bytes;
        std::optional<crypto::Bytes> answer;
        std::shared_ptr<relvo_core::device::runtime::Connection> connection;
    };

    Recorder() {
        auto [sender, receiver] = relvo_core::host::inbox();
        inbox_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }
    const relvo_core::host::Inbox& inbox() const { return *inbox_; }

    // Waits for the n-th event (from 0).
    Event at(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (events_.size() <= n) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no event " << n;
                return {};
            }
            take(100);
        }
        return events_[n];
    }
    // The recorder lets go of the connections of the setup channel
    // numbered so, as a loop that dropped its setup does.
    void let_go(std::uint64_t channel) {
        for (auto& e : events_)
            if (e.kind == "setup opened" && e.channel == channel) e.connection.reset();
    }
    // Everything queued so far is taken.
    std::size_t size() {
        while (take(0)) {
        }
        return events_.size();
    }

private:
    bool take(std::uint64_t ms) {
        auto got = receiver_->receive_for(ms);
        auto* event = std::get_if<relvo_core::host::Event>(&got);
        if (event == nullptr) return false;
        events_.push_back(convert(std::move(*event)));
        return true;
    }

    static Event convert(relvo_core::host::Event event) {
        namespace ev = relvo_core::host::event;
        Event r;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ev::Connected>) {
                    r = {"room opened", e.stamp, e.join, {}, {}, {}, e.connection};
                } else if constexpr (std::is_same_v<T, ev::Disconnected>) {
                    r = {"room closed", e.stamp, e.join, {}, {}, {}, {}};
                } else if constexpr (std::is_same_v<T, ev::Frame>) {
                    r = {"frame", {}, 0, {}, e.bytes, {}, {}};
                } else if constexpr (std::is_same_v<T, ev::Sideband>) {
                    r = {"answer", e.stamp, e.query, {}, {}, e.answer, {}};
                } else if constexpr (std::is_same_v<T, ev::SetupConnected>) {
                    r = {"setup opened", e.stamp, 0, e.channel, {}, {}, e.connection};
                } else if constexpr (std::is_same_v<T, ev::SetupClosed>) {
                    r = {"setup closed", e.stamp, 0, e.channel, {}, {}, {}};
                } else if constexpr (std::is_same_v<T, ev::SetupFrame>) {
                    r = {"setup frame", e.stamp, 0, e.channel, e.bytes, {}, {}};
                } else {
                    r.kind = "other";
                }
            },
            event);
        return r;
    }

    std::optional<relvo_core::host::Inbox> inbox_;
    std::optional<relvo_core::host::Receiver> receiver_;
    std::vector<Event> events_;
};

Stamp stamp(std::uint64_t transport, std::uint8_t loop = 0xA1) {
    Stamp s;
    s.loop.fill(loop);
    s.transport = transport;
    return s;
}

crypto::Bytes auth_of(const relvo_core::rooms::Connect& c) {
    return crypto::Bytes(c.auth.begin(), c.auth.end());
}

std::string text_of(const std::optional<crypto::Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

// --- queued links -------------------------------------------------------------

TEST(QueuedLink, AFullQueueBehindABlockedSendRefusesAtOnceThenTheWorkerEnds) {
    Peer stall("stall");
    // The send limit is what is left of this deadline once connected, and a
    // send starts after that: until the deadline the blocked send can't have
    // given up, so the queue's refusals are checked only while it lasts (a
    // slow machine can spend it connecting and filling).
    const auto deadline = deadline_in(5s);
    auto socket = Socket::connect(stall.url("/"), test_ca().ca(), deadline);
    ASSERT_TRUE(socket) << socket.error().to_string();
    socket->take_watchdog();
    auto spawned = QueuedLink::spawn(std::move(*socket));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    auto& link = *spawned;
    const crypto::Bytes frame(200'000, 0x5A);
    const auto not_keeping_up = io::Error::would_block("the relay isn't keeping up");
    std::optional<io::Error> refused;
    for (int i = 0; i < 10'000 && !refused; ++i) {
        if (auto r = link->enqueue(frame); !r) refused = r.error();
    }
    ASSERT_TRUE(refused);
    if (Clock::now() < deadline) {
        EXPECT_EQ(*refused, not_keeping_up);
    }
    // Topped up again (the worker may still have been taking frames into
    // the system's buffers), it refuses again the same way.
    io::Result<void> again;
    for (int i = 0; i < 10'000 && again; ++i) again = link->enqueue(frame);
    ASSERT_FALSE(again);
    if (Clock::now() < deadline) {
        EXPECT_EQ(again.error(), not_keeping_up);
    }

    // The blocked send gives up at its limit; that error comes first, then
    // the link is closed for good.
    auto ended = link->recv(deadline_in(30s));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), io::ErrorKind::other);
    EXPECT_EQ(ended.error().to_string(), "Resource temporarily unavailable");
    auto after = link->recv(deadline_in(30s));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), io::Error::broken_pipe("the relay connection closed"));
    EXPECT_EQ(link->enqueue(frame).error(), io::Error::broken_pipe("the relay connection closed"));
}

TEST(QueuedLink, OnlyTheWakeRefusalReachesTheRequestPath) {
    Peer peer("ws");
    auto socket = Socket::connect(peer.url("/notices"), test_ca().ca(), deadline_in(10s));
    ASSERT_TRUE(socket) << socket.error().to_string();
    auto spawned = QueuedLink::spawn(std::move(*socket));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    auto& link = *spawned;
    auto first = link->recv(deadline_in(10s));
    ASSERT_TRUE(first && *first) << (first ? "nothing" : first.error().to_string());
    EXPECT_FALSE((*first)->is_frame());  // "OK:registered" and "ERR:other" were dropped
    auto second = link->recv(deadline_in(10s));
    ASSERT_TRUE(second && *second);
    ASSERT_TRUE((*second)->is_frame());
    EXPECT_EQ((*second)->frame(), crypto::Bytes{7});
    auto nothing = link->recv(deadline_in(50ms));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

// The relay's notice to a wake is any text that begins "ERR:" and carries
// "0x05", however a relay words it; nothing else is.
TEST(QueuedLink, TheWakeNoticeIsAnErrorCarryingItsCode) {
    const struct {
        std::string_view text;
        bool notice;
    } cases[] = {
        {"ERR:wake refused (0x05)", true},
        {"ERR:0x05", true},
        {"ERR:room asleep, wake 0x05 refused", true},
        {"err:wake refused (0x05)", false},
        {"OK:wake refused (0x05)", false},
        {" ERR:wake refused (0x05)", false},
        {"ERR:wake refused", false},
        {"ERR:other", false},
        {"OK:registered", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_wake_refusal(c.text), c.notice) << c.text;
}

// --- the group loop's transport ------------------------------------------------

class GroupTransport : public ::testing::Test {
protected:
    // Unlocks the hand-made room at the relay through a side-band query,
    // which leaves its socket parked under the stamp and key 1.
    void unlock_room(RoomTransport& transport, Recorder& events, const Stamp& s) {
        relvo_core::rooms::Op op{room.init_frame(), room.connect(), 1};
        // The answer's place is counted before the query goes: it may come
        // in before this thread runs again.
        const auto next = events.size();
        ASSERT_TRUE(transport.sideband(s, 9, op));
        const auto answer = events.at(next);
        ASSERT_EQ(answer.kind, "answer");
        EXPECT_EQ(text_of(answer.answer), "OK:room made");
    }
    // Opens setups 1 and 2 on one channel and returns their openings, the
    // first setup's first. The two are independent connections: either may
    // be told first.
    std::pair<Recorder::Event, Recorder::Event> two_setups(RoomTransport& transport, Recorder& events,
                                                           std::uint8_t fill) {
        crypto::ByteArray<16> channel{};
        channel.fill(fill);
        EXPECT_TRUE(transport.setup(stamp(1), 1, channel));
        EXPECT_TRUE(transport.setup(stamp(2), 2, channel));
        auto a = events.at(0);
        auto b = events.at(1);
        EXPECT_EQ(a.kind, "setup opened");
        EXPECT_EQ(b.kind, "setup opened");
        if (a.channel != 1u) std::swap(a, b);
        return {a, b};
    }
    crypto::Bytes registration() const {
        const auto credentials = room.credentials();
        crypto::Bytes r{0xFF, 0x02};
        const auto& key = credentials.key().public_key();
        r.insert(r.end(), key.begin(), key.end());
        r.insert(r.end(), credentials.endorsement().begin(), credentials.endorsement().end());
        return r;
    }

    RelayProcess relay{test_ca()};
    HandRoom room;
};

TEST_F(GroupTransport, JoinOpensTheRoomAndCarriesEveryFrameOfAnotherSigner) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    unlock_room(transport, events, stamp(1));

    ASSERT_TRUE(transport.join(stamp(1), room.connect(), 5));
    const auto opened = events.at(1);
    ASSERT_EQ(opened.kind, "room opened");
    EXPECT_EQ(opened.stamp, stamp(1));
    EXPECT_EQ(opened.number, 5u);

    auto other =
        RoomTransport::open(settings_for(relay.url()), signer_url(relay.url(), room.room->id_hex()),
                            auth_of(room.connect()), deadline_in(10s));
    ASSERT_TRUE(other) << other.error().to_string();
    for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(other->send(crypto::Bytes{i, i}));
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const auto frame = events.at(1 + i);
        EXPECT_EQ(frame.kind, "frame");
        EXPECT_EQ(frame.bytes, (crypto::Bytes{i, i}));
    }
    // And the other way, through the loop's connection.
    ASSERT_TRUE(opened.connection->send(crypto::Bytes{9}));
    auto got = other->recv(deadline_in(10s));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->bytes, crypto::Bytes{9});
}

TEST_F(GroupTransport, AFrameTheInboxRefusesClosesTheRoom) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    unlock_room(transport, events, stamp(1));
    ASSERT_TRUE(transport.join(stamp(1), room.connect(), 5));
    const auto opened = events.at(1);
    ASSERT_EQ(opened.kind, "room opened");
    auto other =
        RoomTransport::open(settings_for(relay.url()), signer_url(relay.url(), room.room->id_hex()),
                            auth_of(room.connect()), deadline_in(10s));
    ASSERT_TRUE(other);
    const auto before = test::client_ports(relay.port()).size();
    // The loop takes nothing while 126 frames wait: two more fit, the third
    // is refused.
    for (int i = 0; i < 126; ++i)
        ASSERT_TRUE(events.inbox().send(relvo_core::host::event::Frame{{0}}));
    for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(other->send(crypto::Bytes{i}));
    // The connection ends; the loop's end of it no longer takes frames.
    EXPECT_TRUE(
        test::eventually([&] { return test::client_ports(relay.port()).size() == before - 1; }));
    EXPECT_TRUE(test::eventually([&] { return !opened.connection->send(crypto::Bytes{1}); }));
    const auto refused = opened.connection->send(crypto::Bytes{1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), relvo_core::Error::Kind::State);
    EXPECT_EQ(refused.error().text(), "the room's connection didn't take it");

    EXPECT_EQ(events.at(2 + 126).bytes, crypto::Bytes{1});
    EXPECT_EQ(events.at(3 + 126).bytes, crypto::Bytes{2});
    const auto closed = events.at(4 + 126);
    EXPECT_EQ(closed.kind, "room closed");
    EXPECT_EQ(closed.stamp, stamp(1));
    EXPECT_EQ(closed.number, 5u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.size(), 5u + 126);
}

TEST_F(GroupTransport, AFailedOpeningGivesOnlyTheClosedEvent) {
    Recorder events;
    const std::string url = relay.url();
    relay.stop();
    RoomTransport transport(settings_for(url), events.inbox());
    ASSERT_TRUE(transport.join(stamp(1), room.connect(), 5));
    const auto closed = events.at(0);
    EXPECT_EQ(closed.kind, "room closed");
    EXPECT_EQ(closed.number, 5u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(GroupTransport, TwoSetupsOnOneChannelExchangeFramesInOrder) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    auto [a, b] = two_setups(transport, events, 0xC4);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(a.channel, 1u);
    EXPECT_EQ(b.channel, 2u);
    for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(a.connection->send(crypto::Bytes{i}));
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const auto frame = events.at(1 + i);
        EXPECT_EQ(frame.kind, "setup frame");
        EXPECT_EQ(frame.stamp, b.stamp);
        EXPECT_EQ(frame.channel, 2u);
        EXPECT_EQ(frame.bytes, crypto::Bytes{i});
    }
    ASSERT_TRUE(b.connection->send(crypto::Bytes{0xEE}));
    const auto back = events.at(6);
    EXPECT_EQ(back.stamp, a.stamp);
    EXPECT_EQ(back.bytes, crypto::Bytes{0xEE});
}

// A setup the loop lets go of (it finished, or gave up) leaves its channel
// at once: what it sent still arrives, then the relay ends the other side,
// which is how the other device learns of it.
TEST_F(GroupTransport, ASetupLetGoOfLeavesItsChannel) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    auto [a, b] = two_setups(transport, events, 0xC5);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(a.connection->send(crypto::Bytes{7}));
    a.connection.reset();
    events.let_go(1);
    const auto frame = events.at(2);
    EXPECT_EQ(frame.kind, "setup frame");
    EXPECT_EQ(frame.channel, 2u);
    EXPECT_EQ(frame.bytes, crypto::Bytes{7});
    // Its own end and the other's close, in either order.
    std::set<std::uint64_t> closed;
    for (std::size_t i = 3; i < 5; ++i) {
        const auto e = events.at(i);
        EXPECT_EQ(e.kind, "setup closed");
        closed.insert(e.channel);
    }
    EXPECT_EQ(closed, (std::set<std::uint64_t>{1, 2}));
}

TEST_F(GroupTransport, SidebandSocketsAreReusedPerStampAndKey) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    unlock_room(transport, events, stamp(2));
    const auto first = test::client_ports(relay.port());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(transport.parked(), 1u);

    // Same stamp and key, no room: the parked socket carries it.
    ASSERT_TRUE(transport.sideband(stamp(2), 10, {registration(), std::nullopt, 1}));
    auto answer = events.at(1);
    EXPECT_EQ(answer.number, 10u);
    EXPECT_EQ(text_of(answer.answer), "OK:registered");
    EXPECT_EQ(test::client_ports(relay.port()), first);

    // Same stamp and key with a room: the parked socket closes, a new one
    // takes its place.
    ASSERT_TRUE(transport.sideband(stamp(2), 11, {registration(), room.connect(), 1}));
    EXPECT_EQ(text_of(events.at(2).answer), "OK:registered");
    EXPECT_TRUE(test::eventually([&] {
        const auto now = test::client_ports(relay.port());
        return now.size() == 1 && now != first;
    }));
    const auto second = test::client_ports(relay.port());
    EXPECT_EQ(transport.parked(), 1u);

    // A stale stamp reuses nothing, and what it opens is not parked.
    ASSERT_TRUE(transport.sideband(stamp(1), 12, {registration(), std::nullopt, 1}));
    EXPECT_EQ(text_of(events.at(3).answer), "<none>");
    ASSERT_TRUE(transport.sideband(stamp(1), 13, {registration(), room.connect(), 1}));
    EXPECT_EQ(text_of(events.at(4).answer), "OK:registered");
    EXPECT_TRUE(test::eventually([&] { return test::client_ports(relay.port()) == second; }));
    EXPECT_EQ(transport.parked(), 1u);

    // A newer stamp closes every parked socket.
    ASSERT_TRUE(transport.sideband(stamp(3), 14, {registration(), std::nullopt, 1}));
    EXPECT_EQ(text_of(events.at(5).answer), "<none>");
    EXPECT_TRUE(test::eventually([&] { return test::client_ports(relay.port()).empty(); }));
    EXPECT_EQ(transport.parked(), 0u);
}

TEST_F(GroupTransport, PushIsRefused) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    auto pushed = transport.push(stamp(1), 1, relvo_core::device::runtime::PushRequest{});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), relvo_core::Error::Kind::State);
    EXPECT_EQ(pushed.error().text(), "an agent host stays connected");
}

// --- an agent request's transport ------------------------------------------------

TEST_F(GroupTransport, ARequesterLinkIsLetInAndCutAtTheRequestsDeadline) {
    Recorder events;
    RoomTransport transport(settings_for(relay.url()), events.inbox());
    unlock_room(transport, events, stamp(1));
    ASSERT_TRUE(transport.join(stamp(1), room.connect(), 5));
    ASSERT_EQ(events.at(1).kind, "room opened");

    RelayTransport requester(settings_for(relay.url()));
    const auto credentials = room.credentials();
    auto link = requester.open(*room.room, credentials, deadline_in(2s));
    ASSERT_TRUE(link) << link.error().to_string();
    const auto wake = requester.wake(*room.room, credentials);
    EXPECT_EQ(wake.size(), 237u);
    EXPECT_EQ(wake[0], 0xFF);
    EXPECT_EQ(wake[1], 0x05);
    // Let in: what it sends reaches the signer.
    ASSERT_TRUE((*link)->enqueue(crypto::Bytes{0x42, 0x43}));
    const auto frame = events.at(2);
    EXPECT_EQ(frame.kind, "frame");
    EXPECT_EQ(frame.bytes, (crypto::Bytes{0x42, 0x43}));

    // The watchdog cuts the link at the deadline.
    io::Result<std::optional<approver::Incoming>> got;
    do {
        got = (*link)->recv(deadline_in(20s));
    } while (got);
    EXPECT_TRUE(got.error().kind() == io::ErrorKind::connection_aborted ||
                got.error() == io::Error::broken_pipe("the relay connection closed"))
        << got.error().to_string();
    auto after = (*link)->recv(deadline_in(1s));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), io::Error::broken_pipe("the relay connection closed"));
}

}  // namespace
}  // namespace relvo_mac::relay
