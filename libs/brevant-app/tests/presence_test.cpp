/*
 * Tests how Presence decides whether the person is here, from the session's lock state and the
 * time since the last input. Everything runs on a fake loop: advancing it ages the last input and
 * fires the poll timer, so no test waits in real time. Idleness comes to light at a poll, while a
 * lock change arrives through an observer and takes effect once the posted work runs.
 */
#include "brevant_app/presence/presence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "brevant_app/loop/fake_loop.hpp"

namespace brevant_app::presence {
namespace {

using namespace std::chrono_literals;

// A session whose last input is at a time the test sets, on the fake
// loop's clock.
struct FakeSource final : PresenceSource {
    explicit FakeSource(loop::FakeLoop& loop) : loop(loop) {}
    loop::FakeLoop& loop;
    // No value stands for a session that has no lock entry.
    std::optional<bool> lock = false;
    // A point on the loop's clock, not a duration; no value means the idle time can't be told.
    std::optional<std::chrono::milliseconds> last_input = std::chrono::milliseconds(0);
    std::vector<std::function<void()>> observers;

    std::optional<bool> locked() override { return lock; }
    // With the clock at 100 s and the last input at 41 s, this gives 59.0.
    std::optional<double> idle_seconds() override {
        if (!last_input) return std::nullopt;
        return std::chrono::duration<double>(loop.now() - *last_input).count();
    }
    void on_lock_changed(std::function<void()> changed) override { observers.push_back(std::move(changed)); }
    void set_lock(bool value) {
        lock = value;
        for (auto& o : observers) o();
    }
};

class PresenceTest : public ::testing::Test {
protected:
    loop::FakeLoop loop;
    // Declared after the loop, because it keeps a reference to it.
    FakeSource source{loop};
    std::vector<bool> calls;
    void watch(Presence& p) {
        p.changed = [this](bool here) { calls.push_back(here); };
    }
};

TEST_F(PresenceTest, CheckTable) {
    struct Row {
        const char* name;
        std::optional<bool> lock;
        std::optional<std::chrono::milliseconds> idle;
        bool here;
    };
    // A lock outweighs recent input, exactly 60 s idle is already away, and a missing answer alone
    // doesn't make the person away.
    const Row rows[] = {
        {"locked right after input", true, 0ms, false},
        {"unlocked, input 59 s ago", false, 59s, true},
        {"unlocked, input 60 s ago", false, 60s, false},
        {"no lock entry", std::nullopt, 10s, true},
        {"no idle information", false, std::nullopt, true},
        {"locked, no idle information", true, std::nullopt, false},
    };
    // Leaves room for inputs up to 60 s back without going below zero on the clock.
    loop.advance(100s);
    Presence presence(loop, source);
    for (const auto& row : rows) {
        source.lock = row.lock;
        source.last_input = row.idle ? std::optional(loop.now() - *row.idle) : std::nullopt;
        EXPECT_EQ(presence.check(), row.here) << row.name;
    }
}

TEST_F(PresenceTest, IdlenessIsSeenAtTheNextPollOnce) {
    loop.advance(100s);
    source.last_input = loop.now() - 59s;
    Presence presence(loop, source);
    watch(presence);
    EXPECT_TRUE(presence.here());
    presence.start();
    // Starting reports nothing by itself; only a later change calls back.
    EXPECT_TRUE(calls.empty());
    // The last input reaches 60 s now; the next poll is due within 5 s.
    loop.advance(1s);
    EXPECT_TRUE(presence.here());
    // Five seconds after the start the poll finds 64 s of idleness.
    loop.advance(4s);
    EXPECT_FALSE(presence.here());
    // Later polls find the same state, so the change is reported once.
    loop.advance(60s);
    EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(PresenceTest, StartsOnce) {
    Presence presence(loop, source);
    presence.start();
    presence.start();
    EXPECT_EQ(loop.timers(), 1u);
    EXPECT_EQ(source.observers.size(), 1u);
    // Long enough for several polls, which must not pile up timers.
    loop.advance(30s);
    EXPECT_EQ(loop.timers(), 1u);
}

TEST_F(PresenceTest, LockAndUnlockAreSeenOnTheNextTurn) {
    loop.advance(100s);
    source.last_input = loop.now();
    Presence presence(loop, source);
    watch(presence);
    presence.start();
    source.set_lock(true);
    // Not inside the notification: on the next turn of the loop.
    EXPECT_TRUE(presence.here());
    EXPECT_EQ(loop.run_posted(), 1u);
    EXPECT_EQ(calls, std::vector<bool>{false});

    // Unlocked, but the last input is a minute old: still away.
    loop.advance(61s);
    source.set_lock(false);
    loop.run_posted();
    EXPECT_EQ(calls, std::vector<bool>{false});
    // Locking while already away is no change, so no second false is recorded.
    source.set_lock(true);
    loop.run_posted();
    // With input 10 s old, the unlock now counts as a return.
    source.last_input = loop.now() - 10s;
    source.set_lock(false);
    loop.run_posted();
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace brevant_app::presence
