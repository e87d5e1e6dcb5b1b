// The order in which the signature checks and the hub's events run: the
// networks take turns, and none waits for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../src/server_state.hpp"

namespace relvo_relay {
namespace {

// Checks with no threads of their own: the test takes them in turn.
struct Taken {
    Checks checks{0};
    std::vector<std::string> ran;

    void post(std::uint8_t wide, std::uint8_t a, const std::string& name) {
        checks.post(ipv4_address({10, wide, 0, a}), [this, name] { ran.push_back(name); });
    }
    // Runs the next n checks; what ran.
    std::vector<std::string> run(std::size_t n) {
        ran.clear();
        for (std::size_t i = 0; i < n; ++i) {
            auto check = checks.next();
            if (!check) break;
            (*check)();
        }
        return ran;
    }
};

using Names = std::vector<std::string>;

// Two wide networks with three checks each waiting (two of one network's
// from addresses of their own) and a device's one from a third: the
// device's goes first, then the two networks by turns, each time the one
// that has had the fewest checks run lately (the oldest first when they
// have had as many), and every fourth the oldest of all.
TEST(SignatureChecks, TheNetworkThatHadTheLeastLatelyGoesFirst) {
    Taken t;
    t.post(1, 1, "a1");
    t.post(1, 2, "a2");
    t.post(1, 1, "a3");
    t.post(2, 1, "b1");
    t.post(2, 1, "b2");
    t.post(2, 1, "b3");
    t.post(3, 1, "device");
    EXPECT_EQ(t.run(8), (Names{"device", "a1", "b1", "a2", "b2", "a3", "b3"}));
}

// A network with two checks waiting while networks with one keep coming:
// its oldest runs within four checks, its second within eight.
TEST(SignatureChecks, NoNetworkWaitsForEverBehindLighterOnes) {
    Taken t;
    t.post(9, 1, "heavy1");
    t.post(9, 2, "heavy2");
    std::vector<std::string> ran;
    for (std::uint8_t n = 10; n < 18; ++n) {
        t.post(n, 1, "light" + std::to_string(n));
        for (auto& name : t.run(1)) ran.push_back(name);
    }
    const auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name) - ran.begin(); };
    EXPECT_LT(at("heavy1"), 4);
    EXPECT_LT(at("heavy2"), 8);
}

// A crowd's networks, each with one check waiting at a time and each
// having had many taken lately, and a device's network with one: the
// device's goes first though it came last, where oldest first would have
// put it behind the whole crowd.
TEST(SignatureChecks, ADeviceGoesBeforeACrowdWhoseNetworksEachHaveOneWaiting) {
    Taken t;
    for (int round = 0; round < 8; ++round) {
        for (std::uint8_t n = 1; n <= 64; ++n) t.post(n, 1, "crowd");
        ASSERT_EQ(t.run(64).size(), 64u);
    }
    for (std::uint8_t n = 1; n <= 64; ++n) t.post(n, 1, "crowd");
    t.post(200, 1, "device");
    const Names ran = t.run(2);
    EXPECT_NE(std::find(ran.begin(), ran.end(), "device"), ran.end());
}

// What networks had lately is remembered for a bounded number of them, and
// forgotten once it has faded.
TEST(SignatureChecks, WhatNetworksHadLatelyIsBoundedAndFades) {
    Turns<int> turns;
    const auto wide = [](int n) {
        return ipv4_address({static_cast<std::uint8_t>(1 + n / 256), static_cast<std::uint8_t>(n % 256), 0, 1});
    };
    const int many = static_cast<int>(Turns<int>::kRemembered) + 4'000;
    for (int n = 0; n < many; ++n) {
        turns.push(wide(n), n);
        ASSERT_TRUE(turns.pop());
    }
    EXPECT_LE(turns.remembered(), Turns<int>::kRemembered + Turns<int>::kHalfLife);
    EXPECT_GE(turns.remembered(), 3 * Turns<int>::kHalfLife - 1);
    EXPECT_GT(turns.had_lately(wide(many - 1)), 0.9);
    EXPECT_EQ(turns.had_lately(wide(0)), 0);
    // One network's work, taken for four half-lives: the others' have faded.
    const Address busy = ipv4_address({250, 0, 0, 1});
    for (std::uint64_t i = 0; i < 4 * Turns<int>::kHalfLife; ++i) {
        turns.push(busy, 0);
        ASSERT_TRUE(turns.pop());
    }
    EXPECT_EQ(turns.remembered(), 1u);
    EXPECT_EQ(turns.had_lately(wide(many - 1)), 0);
    EXPECT_GT(turns.had_lately(busy), 0.9 * Turns<int>::kHalfLife / std::log(2.0));
}

// The hub's events: the relay's own first whenever one waits, then the
// connections' by network as the checks go, each network's in the order
// posted: a network that has had many events run lately (addresses of its
// own in one /16) doesn't hold up others that have had fewer, though it
// posted first.
TEST(HubEvents, TheRelaysOwnFirstThenTheLightestNetworks) {
    std::vector<std::string> ran;
    {
        HubThread hub;
        const auto post = [&](std::uint8_t wide, std::uint8_t a, const std::string& name) {
            hub.post(ipv4_address({10, wide, a, 1}), [&ran, name] { ran.push_back(name); });
        };
        // The flood has had eight run when the rest come, the last of them
        // holding the hub's thread, once it runs, until all of the rest wait.
        std::promise<void> holding, posted;
        for (int i = 1; i <= 7; ++i) post(1, 0, "earlier");
        hub.post(ipv4_address({10, 1, 0, 1}), [&holding, done = posted.get_future().share()] {
            holding.set_value();
            done.wait();
        });
        hub.start();
        holding.get_future().wait();
        for (int i = 1; i <= 4; ++i) post(1, static_cast<std::uint8_t>(i), "flood" + std::to_string(i));
        post(2, 0, "device1");
        post(2, 9, "device2");
        hub.post([&ran] { ran.push_back("writer"); });
        post(3, 0, "other");
        posted.set_value();
        hub.stop();
    }
    std::erase(ran, "earlier");
    EXPECT_EQ(ran, (Names{"writer", "other", "device1", "device2", "flood1", "flood2", "flood3", "flood4"}));
}

// An event posted while a flood's run goes before the rest of the flood;
// the relay's own goes next.
TEST(HubEvents, ADeviceComingLaterGoesBeforeTheRestOfAFlood) {
    std::vector<std::string> ran;
    std::promise<void> last;
    HubThread hub;
    for (int i = 1; i <= 6; ++i) {
        hub.post(ipv4_address({10, 1, 0, 1}), [&, i] {
            ran.push_back("flood" + std::to_string(i));
            if (i == 1) {
                hub.post(ipv4_address({10, 2, 0, 1}), [&ran] { ran.push_back("device"); });
                hub.post([&ran] { ran.push_back("sweep"); });
            }
            if (i == 6) last.set_value();
        });
    }
    hub.start();
    // What is posted once stopping is dropped: stop once the flood's last ran.
    last.get_future().wait();
    hub.stop();
    EXPECT_EQ(ran, (Names{"flood1", "sweep", "device", "flood2", "flood3", "flood4", "flood5", "flood6"}));
}

// What the hub's events leave for the network threads is handed over after
// every kEventsBetween events while more wait, and whenever none waits: it
// is never held while the hub waits for more.
TEST(HubEvents, WhatTheEventsLeaveIsHandedOverInBatchesAndWheneverNoneWaits) {
    const std::size_t n = 2 * HubThread::kEventsBetween + 6;
    std::size_t ran = 0;
    std::vector<std::size_t> handed;  // how many events had run at each hand-over
    std::promise<void> drained, alone;
    HubThread hub;
    for (std::size_t i = 0; i < n; ++i) hub.post(ipv4_address({10, 1, 0, 1}), [&ran] { ++ran; });
    hub.start([&] {
        handed.push_back(ran);
        if (ran == n) drained.set_value();
        if (ran == n + 1) alone.set_value();
    });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    hub.post(ipv4_address({10, 2, 0, 1}), [&ran] { ++ran; });
    ASSERT_EQ(alone.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    hub.stop();
    EXPECT_EQ(handed, (std::vector<std::size_t>{HubThread::kEventsBetween, 2 * HubThread::kEventsBetween, n, n + 1}));
}

// Network threads post at once, as the hub's thread runs and sleeps: every
// event runs, once, and each thread's connection events in the order it
// posted them, as do its own ones (which go ahead of connections').
TEST(HubEvents, PostsFromManyThreadsAtOnceAllRunInTheirOrder) {
    constexpr std::size_t kThreads = 8, kEach = 20'000;
    // On the hub's thread only: what ran of each thread's, connections' and
    // the relay's own.
    std::vector<std::vector<std::size_t>> ran(kThreads), own(kThreads);
    std::atomic<std::size_t> left{kThreads * kEach};
    std::promise<void> all_ran;
    HubThread hub;
    hub.start();
    std::vector<std::thread> posters;
    for (std::size_t t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            const Address from = ipv4_address({10, static_cast<std::uint8_t>(t % 3), static_cast<std::uint8_t>(t), 1});
            for (std::size_t i = 0; i < kEach; ++i) {
                const bool relays = i % 97 == 0;
                const auto event = [&, t, i, relays] {
                    (relays ? own : ran)[t].push_back(i);
                    if (left.fetch_sub(1) == 1) all_ran.set_value();
                };
                if (relays) hub.post(event);
                else hub.post(from, event);
                // Now and then a pause, so that the hub's thread sleeps
                // between posts.
                if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    hub.stop();
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ran[t].size() + own[t].size(), kEach) << t;
        EXPECT_TRUE(std::ranges::is_sorted(ran[t])) << t;
        EXPECT_TRUE(std::ranges::is_sorted(own[t])) << t;
    }
}

}  // namespace
}  // namespace relvo_relay
