// The lookups of callers' programs on threads of their own: many honest
// callers at once are all named, while lookups that never end are held
// and, past their bound, refuse the next at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/caller/peer.hpp"
#include "relvo_mac/threads/start.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::caller::lookups_test {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = RELVO_MAC_TEST_PEER;
const std::string kHeld = "too many lookups of the owner's programs are held";
const std::string kLate = "looking up its program didn't end in time";

// Jobs that wait until let go, as a lookup on a mount that doesn't answer.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

void wait_until_none_held(const Lookups& lookups) {
    for (auto end = std::chrono::steady_clock::now() + test::kHang;
         lookups.running() != 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lookups.running(), 0u);
    EXPECT_EQ(lookups.held(), 0u);
}

// Agents started together, each looked up at its accept and once asked,
// beside one another: every one is named. Each lookup is held at its first
// look until as many run at once as the bound allows, so the running ones
// are never taken for held ones, and no more than the bound ever run.
TEST(Lookups, AgentsStartedTogetherAreAllNamed) {
    constexpr std::size_t kAgents = 32;
    test::Listener l;
    std::vector<std::unique_ptr<test::Child>> agents;
    std::vector<io::OwnedFd> connections;
    for (std::size_t i = 0; i < kAgents; ++i) {
        agents.push_back(std::make_unique<test::Child>(
            std::vector<std::string>{kPeer, "connect", l.path}, false));
        connections.push_back(l.accept());
        ASSERT_TRUE(connections.back().valid());
    }

    struct Inside {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t now = 0;
        std::size_t most = 0;
        bool open = false;
    };
    auto inside = std::make_shared<Inside>();
    caller::testing::on_lookup([inside](const std::string&) {
        std::unique_lock lock(inside->mutex);
        ++inside->now;
        inside->most = std::max(inside->most, inside->now);
        if (inside->now >= Lookups::kMostRunning) inside->open = true;
        inside->cv.notify_all();
        inside->cv.wait(lock, [&] { return inside->open; });
        --inside->now;
    });

    const Lookups lookups(test::kHang);
    std::vector<io::Result<Caller>> named(kAgents, io::fail(io::Error::other("not asked")));
    {
        std::vector<std::jthread> asking;
        for (std::size_t i = 0; i < kAgents; ++i)
            asking.emplace_back([&, i] {
                auto accepted = Accepted::of(connections[i].get(), Moment::now(), &lookups);
                named[i] = accepted ? peer(*accepted, &lookups) : io::fail(accepted.error());
            });
    }
    caller::testing::on_lookup({});

    const std::string program = std::filesystem::canonical(kPeer).string();
    for (std::size_t i = 0; i < kAgents; ++i) {
        ASSERT_TRUE(named[i]) << i << ": " << named[i].error().to_string();
        EXPECT_EQ(named[i]->chain.at(0).path, program);
    }
    EXPECT_EQ(inside->most, Lookups::kMostRunning);
    EXPECT_EQ(lookups.running(), 0u);
    EXPECT_EQ(lookups.held(), 0u);
}

// Lookups past their time are held; the eighth refuses the next at once,
// and once they end lookups run again. Below it, a lookup runs beside the
// held ones.
TEST(Lookups, HeldLookupsRefuseTheNextOnceThereAreEight) {
    const Lookups lookups(20ms);
    const auto gate = std::make_shared<Gate>();
    const auto never_ending = [gate] { gate->wait(); };
    bool ran = false;
    for (std::size_t i = 0; i + 1 < Lookups::kMostHeld; ++i) {
        const auto late = lookups.run(never_ending);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().to_string(), kLate);
    }
    EXPECT_EQ(lookups.held(), Lookups::kMostHeld - 1);
    ASSERT_TRUE(lookups.run([&] { ran = true; }));
    EXPECT_TRUE(ran);

    ASSERT_FALSE(lookups.run(never_ending));
    EXPECT_EQ(lookups.held(), Lookups::kMostHeld);
    ran = false;
    const auto refused = lookups.run([&] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kHeld);
    EXPECT_FALSE(ran);

    gate->let_go();
    wait_until_none_held(lookups);
    EXPECT_TRUE(lookups.run([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// Held lookups keep their threads, which count against the bound on
// threads: a caller that finds none given back within its limit is refused
// for what it is.
TEST(Lookups, ACallerThatGetsNoThreadInItsTimeIsRefusedSayingSo) {
    const Lookups lookups(20ms, Lookups::kMostHeld, 1);
    const auto gate = std::make_shared<Gate>();
    ASSERT_FALSE(lookups.run([gate] { gate->wait(); }));
    bool ran = false;
    const auto refused = lookups.run([&] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "too many of the owner's programs were being looked up at once");
    EXPECT_FALSE(ran);

    gate->let_go();
    wait_until_none_held(lookups);
    EXPECT_TRUE(lookups.run([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A lookup whose thread can't start refuses its caller alone, saying why;
// the next runs.
TEST(Lookups, AThreadThatCantStartRefusesThatLookupAlone) {
    const Lookups lookups(test::kHang);
    std::atomic<int> failing = 1;
    threads::testing::fail_starts([&failing] { return failing.exchange(0) != 0 ? EAGAIN : 0; });
    bool ran = false;
    const auto refused = lookups.run([&] { ran = true; });
    threads::testing::fail_starts({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "couldn't start a thread to look up its program: Resource temporarily unavailable");
    EXPECT_FALSE(ran);
    EXPECT_EQ(lookups.running(), 0u);
    EXPECT_TRUE(lookups.run([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace relvo_mac::caller::lookups_test
