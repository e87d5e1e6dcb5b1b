// Item reads end to end through two group-loop threads: devices 1 and 2 of
// the fixture group, each a member device held by its own loop thread over
// a Platform in memory, in one room with the requester (device 0), which
// the test runs. The app's approval key is an OpenSSL P-256 key.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop_fixture.hpp"

namespace relvo_core::test::loop {
namespace {

namespace event = host::event;
using namespace std::chrono_literals;

// The relay's room: a frame a device sends reaches the other devices'
// inboxes and the requester; the requester's reach every device.
struct SharedRoom {
    // Filled before the first loop starts and left alone afterwards, which is why from_device and
    // from_requester walk it without the mutex.
    std::vector<std::pair<std::size_t, host::Inbox>> members;
    // Guards to_requester and spoke, which the loop threads write and the test thread reads.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<crypto::Bytes> to_requester;
    std::set<std::size_t> spoke;

    void from_device(std::size_t d, crypto::ByteView frame) {
        for (const auto& [n, inbox] : members)
            if (n != d) inbox.send(event::Frame{crypto::Bytes(frame.begin(), frame.end())});
        {
            // The lock covers only the queue and the set and is released before the notify, so the
            // woken test thread doesn't find the mutex still held.
            std::lock_guard lock(mutex);
            to_requester.emplace_back(frame.begin(), frame.end());
            spoke.insert(d);
        }
        arrived.notify_all();
    }
    void from_requester(const crypto::Bytes& frame) {
        for (const auto& [n, inbox] : members) inbox.send(event::Frame{frame});
    }
    // Waits at most `wait` for a frame and returns nullopt if none came. The predicate also covers
    // a frame queued before the call and a wake-up without one.
    std::optional<crypto::Bytes> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, wait, [&] { return !to_requester.empty(); }))
            return std::nullopt;
        auto frame = std::move(to_requester.front());
        to_requester.pop_front();
        return frame;
    }
    // A device counts once however many frames it sent, so the sizes match only when each member
    // has sent something.
    bool both_spoke() {
        std::lock_guard lock(mutex);
        return spoke.size() == members.size();
    }
};

class RoomConnection final : public runtime::Connection {
public:
    RoomConnection(std::shared_ptr<SharedRoom> room, std::size_t d)
        : room_(std::move(room)), d_(d) {}
    Result<void> send(crypto::ByteView frame) override {
        room_->from_device(d_, frame);
        return {};
    }

private:
    std::shared_ptr<SharedRoom> room_;
    std::size_t d_;
};

// Every join opens the room at once.
class RoomNetwork final : public host::Network {
public:
    RoomNetwork(std::shared_ptr<SharedRoom> room, std::size_t d, host::Inbox inbox)
        : room_(std::move(room)), d_(d), inbox_(std::move(inbox)) {}
    // The answer goes through the loop's own inbox and repeats the stamp and join number it was
    // given, so the loop gets the connection as an event and not inside this call.
    Result<void> join(const host::Stamp& stamp, const rooms::Connect&,
                      std::uint64_t join_number) override {
        inbox_.send(
            event::Connected{stamp, join_number, std::make_shared<RoomConnection>(room_, d_)});
        return {};
    }
    Result<void> sideband(const host::Stamp&, std::uint64_t, const rooms::Op&) override {
        return {};
    }
    Result<void> push(const host::Stamp&, std::uint64_t, const runtime::PushRequest&) override {
        return fail(Error::state("an agent host stays connected"));
    }
    Result<void> setup(const host::Stamp&, std::uint64_t, const crypto::ByteArray<16>&) override { return {}; }

private:
    std::shared_ptr<SharedRoom> room_;
    std::size_t d_;
    host::Inbox inbox_;
};

// Member order matters: the clock captures offset, and the constructor body uses the clock, the
// room and the keys.
struct Scenario {
    // The loops' clock: the time of day, moved on by the test.
    std::shared_ptr<std::atomic<std::uint64_t>> offset =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // The lambda holds its own share of the offset. The offset is atomic because the test stores
    // to it while the loop threads read the clock.
    host::Clock clock = [offset = offset] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
               offset->load();
    };
    std::shared_ptr<SharedRoom> room = std::make_shared<SharedRoom>();
    ApprovalKey keys[2];
    std::vector<std::unique_ptr<host::Presence>> loops;
    read::AtHead own{0, 0};
    crypto::DeterministicRandom rng{77};
    // Empty until open_request; before that pump throws the room's frames away.
    std::optional<requester::Requester> requester;
    std::vector<std::string> ended;
    std::mutex ended_mutex;

    Scenario() {
        // Both inboxes are registered in the room before either loop starts. If a loop started
        // first, device 1 could send while the member list was still growing, and device 2 would
        // miss the frame.
        std::vector<std::pair<host::Inbox, host::Receiver>> channels;
        for (std::size_t d : {1, 2}) {
            channels.push_back(host::inbox());
            room->members.emplace_back(d, channels.back().first);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // Index i stands for device i + 1: loops[0], keys[0] and view(0) all belong to device
            // 1.
            const std::size_t d = i + 1;
            auto platform = platform_of(d);
            platform->set_approval_key(keys[i].public_key());
            auto network = std::make_shared<RoomNetwork>(room, d, channels[i].first);
            auto driven = host::Driven::create(std::move(platform), network, clock, config_of(d));
            loops.push_back(host::Presence::start(
                std::move(driven), std::move(channels[i]), [this](const Result<void>& r) {
                    // The two loops may end on different threads, so the write takes the lock.
                    std::lock_guard lock(ended_mutex);
                    ended.push_back(r ? "ok" : r.error().debug_string());
                }));
        }
    }

    // The loops end first: their last act writes `ended`.
    ~Scenario() {
        // `ended` and its mutex are declared after `loops`, so they would be destroyed first;
        // without this stop a loop could still write to them.
        for (auto& loop : loops) loop->stop();
    }

    // The requester's time comes from the loops' clock, in seconds, so moving the offset ages both
    // sides together.
    std::uint64_t now_s() const { return clock() / 1000; }
    const member::MemberSecret& identity() const { return fixture::group().secret(0); }
    host::View view(std::size_t i) const { return view_of(*loops[i]->view()); }

    // Runs the requester on the room's frames until `done` holds. The bound
    // only keeps a hang from holding the suite: three minutes, which no
    // build under any load comes near.
    bool pump(const std::function<bool()>& done) {
        // The bound runs on the steady clock, so a test that moves the offset doesn't use it up.
        const auto until = std::chrono::steady_clock::now() + 3min;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            Result<read::Frames> out = read::Frames{};
            if (auto frame = room->next(20ms)) {
                // With no requester yet, the frame has already left the queue and is dropped.
                if (!requester) continue;
                out = requester->receive(*frame, own.context(), identity(), now_s(), rng);
            } else if (requester) {
                // Ticks run only when 20 ms pass without a frame; they let the requester notice
                // time passing, such as its request's expiry.
                out = requester->tick(own.context(), identity(), now_s(), rng);
            }
            // An error from receive or tick sends nothing and the loop goes on, so a test sees it
            // as a condition that doesn't come true.
            if (out)
                for (const auto& f : *out) room->from_requester(f);
        }
        // One last look, because the final pass may have made the condition true just as the time
        // ran out.
        return done();
    }

    // Both devices joined, then the read "op read op://Private/Login/password".
    void open_request() {
        // Waits until both devices have sent something, so the request goes out to devices that
        // are already connected.
        ASSERT_TRUE(pump([&] { return room->both_spoke(); }));
        const std::vector<std::string> args = {"read", "op://Private/Login/password"};
        auto action = must(action::parse(args));
        // The result is a pair: the requester and the first frame to send.
        auto made = must(requester::Requester::create(
            own.context(), action, {"/usr/local/bin/agent", "/home/agent", {"launchd"}}, identity(),
            now_s(), rng));
        // The requester is in place before its frame goes out, so pump has somewhere to hand the
        // replies.
        requester.emplace(std::move(made.first));
        room->from_requester(made.second);
        ASSERT_TRUE(pump([&] { return view(0).asks.size() == 1 && view(1).asks.size() == 1; }));
    }

    requester::Outcome::Kind outcome() const { return requester->outcome().kind; }
};

TEST(LoopThreads, AReadApprovedAtTheMac) {
    Scenario s;
    s.open_request();
    const auto digest = s.requester->digest();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto ask = s.view(i).asks.at(0);
        EXPECT_EQ(ask.reason(), 1);  // approve a request
        EXPECT_EQ(ask.ask.subject, digest);
        // The message the app is asked to sign is rebuilt here from the reference and the
        // requester's own digest, which ties the signature to this ask and this request.
        EXPECT_EQ(ask.message, host::approval_message(ask.reference, digest));
    }
    const auto ask = s.view(0).asks.at(0);
    // Only device 1 answers, signing with its own approval key; the other device's ask stays open
    // and the read is still approved.
    ASSERT_TRUE(
        s.loops[0]->inbox().send(event::Approve{ask.reference, s.keys[0].sign(ask.message)}));
    ASSERT_TRUE(s.pump([&] { return s.outcome() == requester::Outcome::Kind::Approved; }));
    // The buffer is larger than the secret. open returns the length it wrote, and only that many
    // bytes are compared.
    std::vector<std::uint8_t> out(64);
    const auto n =
        must(s.requester->open(s.own.context(), read::records().devices[0], s.now_s(), out, s.rng));
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
              read::records().password);
    // Device 2's question goes once the close reaches it.
    EXPECT_TRUE(s.pump([&] { return s.view(0).asks.empty() && s.view(1).asks.empty(); }));
}

TEST(LoopThreads, AReadDeclinedAtBothDevices) {
    Scenario s;
    s.open_request();
    for (std::size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(s.loops[i]->inbox().send(event::Decline{s.view(i).asks.at(0).reference}));
    ASSERT_TRUE(s.pump([&] { return s.outcome() == requester::Outcome::Kind::Declined; }));
    // The outcome names both devices as decliners.
    EXPECT_EQ(s.requester->outcome().decliners.size(), 2u);
    EXPECT_TRUE(s.pump([&] { return s.view(0).asks.empty() && s.view(1).asks.empty(); }));
}

TEST(LoopThreads, UnansweredAsksLeaveAtTheRequestsExpiry) {
    Scenario s;
    s.open_request();
    // 61,000 ms moves the shared clock on by 61 s at once, so the test reaches the expiry without
    // sleeping.
    s.offset->store(61'000);
    ASSERT_TRUE(s.pump([&] { return s.view(0).asks.empty() && s.view(1).asks.empty(); }));
    // Waits for any end to the request, so a wrong outcome fails at the next line instead of
    // running out the pump.
    ASSERT_TRUE(s.pump([&] { return s.outcome() != requester::Outcome::Kind::Open; }));
    EXPECT_EQ(s.outcome(), requester::Outcome::Kind::Expired);
}

TEST(LoopThreads, StopLeavesAnEmptyViewAndAClosedContext) {
    Scenario s;
    ASSERT_TRUE(s.pump([&] { return s.room->both_spoke(); }));
    auto& presence = *s.loops[0];
    const auto before = s.view(0);
    // The view must have a screen now, or its absence after the stop would prove nothing.
    ASSERT_TRUE(before.screen);
    presence.stop();
    // The loop may have published again before it stopped; stopping
    // publishes once more.
    const auto after = s.view(0);
    EXPECT_GT(after.count, before.count);
    EXPECT_FALSE(after.screen);
    EXPECT_EQ(after.shown, host::Shown::Nothing);
    EXPECT_TRUE(after.asks.empty());
    {
        std::lock_guard lock(presence.context()->mutex);
        EXPECT_TRUE(presence.context()->closed);
        EXPECT_FALSE(presence.context()->context);
    }
    // Once the loop has stopped, its inbox takes no more events and send reports false.
    EXPECT_FALSE(presence.inbox().send(event::Close{}));
    // Only the first loop has stopped, hence one entry. The guard is declared after the scenario,
    // so it is released before the destructor stops the second loop, whose end takes the same
    // mutex.
    std::lock_guard lock(s.ended_mutex);
    EXPECT_EQ(s.ended, std::vector<std::string>{"ok"});
}

TEST(LoopThreads, StopRaisesTheCountOfAQuietLoopByOne) {
    TestClock clock;
    auto driven =
        host::Driven::create(std::make_unique<host::InMemoryPlatform>(),
                             std::make_shared<RecordingNetwork>(), clock.clock(), config_of(1));
    // No end callback is passed here, so start must work without one.
    auto presence = host::Presence::start(std::move(driven), host::inbox());
    // A copy of the inbox, used on both sides of the stop: the same handle sends before it and is
    // refused after it.
    const auto inbox = presence->inbox();
    EXPECT_TRUE(inbox.send(event::Close{}));
    presence->stop();
    // The Close event published nothing, so the one count comes from the stop itself.
    EXPECT_EQ(view_of(*presence->view()).count, 1u);
    EXPECT_FALSE(inbox.send(event::Close{}));
    presence->stop();  // a second stop changes nothing
    EXPECT_EQ(view_of(*presence->view()).count, 1u);
}

}  // namespace
}  // namespace relvo_core::test::loop
