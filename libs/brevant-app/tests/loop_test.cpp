/*
 * Exercises two event loops. The PollLoop cases use real threads, timers and pipes: each queues
 * its work, blocks in run() and leaves when a callback calls quit(), so a lost callback shows as a
 * hang and not as a failed check. The FakeLoop case never blocks, because the test itself moves
 * the clock, runs posted work and plays readable descriptors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/loop/poll_loop.hpp"

namespace brevant_app::loop {
namespace {

using namespace std::chrono_literals;

TEST(PollLoop, PostedWorkRunsInOrderOnTheLoopsThread) {
    PollLoop loop;
    const auto main = std::this_thread::get_id();
    std::vector<int> from_here, from_there;
    bool elsewhere = false;
    // Posting may start before run() does. The vectors need no lock, as only callbacks on the
    // loop's thread touch them. Being declared last, the poster is joined before the loop and
    // vectors it uses are destroyed.
    std::jthread poster([&] {
        for (int i = 0; i < 500; ++i)
            loop.post([&, i] {
                elsewhere = elsewhere || std::this_thread::get_id() != main;
                from_there.push_back(i);
                // Either side can finish last, so both closures make this check: at 500 and 499
                // the loop goes on, and the thousandth closure quits.
                if (from_there.size() == 500 && from_here.size() == 500) loop.quit();
            });
    });
    for (int i = 0; i < 500; ++i)
        loop.post([&, i] {
            from_here.push_back(i);
            if (from_there.size() == 500 && from_here.size() == 500) loop.quit();
        });
    loop.run();
    EXPECT_FALSE(elsewhere);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(from_here[i], i);
        EXPECT_EQ(from_there[i], i);
    }
}

TEST(PollLoop, TimersFireOnceInDeadlineOrderAndNeverOnceCancelled) {
    PollLoop loop;
    std::vector<std::string> fired;
    const auto done = [&] {
        if (fired.size() == 3) loop.quit();
    };
    // Due before the others, so if cancel() failed this would be the first entry in `fired`.
    const auto cancelled = loop.after(1ms, [&] { fired.push_back("cancelled"); });
    // The last timer's deadline lies between these two readings plus 30 ms.
    const auto before_last = std::chrono::steady_clock::now();
    loop.after(30ms, [&] {
        fired.push_back("last");
        done();
    });
    const auto after_last = std::chrono::steady_clock::now();
    auto inner_from = before_last, inner_to = before_last;
    loop.after(5ms, [&] {
        fired.push_back("first");
        // Set from inside a timer: due now, which is before the last one
        // unless this turn itself came late.
        inner_from = std::chrono::steady_clock::now();
        loop.after(0ms, [&] {
            fired.push_back("from a timer");
            done();
        });
        inner_to = std::chrono::steady_clock::now();
    });
    loop.cancel(cancelled);
    loop.cancel(cancelled);  // twice is let be
    loop.run();
    // Say before_last is 0 ms and after_last 1 ms: the last timer is due between 30 and 31 ms. An
    // inner_to of 6 ms proves the inner timer due earlier, an inner_from of 32 ms proves it due
    // later, and anything between proves neither order.
    if (inner_to < before_last + 30ms)
        EXPECT_EQ(fired, (std::vector<std::string>{"first", "from a timer", "last"}));
    else if (inner_from > after_last + 30ms)
        EXPECT_EQ(fired, (std::vector<std::string>{"first", "last", "from a timer"}));
    else  // the two deadlines too close to tell apart from here
        EXPECT_EQ(fired.front(), "first");
    EXPECT_EQ(fired.size(), 3u);
}

TEST(PollLoop, WatchesReportAReadablePipeUntilUnwatched) {
    PollLoop loop;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int reports = 0;
    Watch w;
    // The callback reads `w` by reference, which works because nothing is written to the pipe
    // until `w` has been assigned.
    w = loop.watch(p[0], [&] {
        char c;
        // Takes one byte of the two, so the pipe stays readable and the loop has to report it
        // again.
        ASSERT_EQ(::read(p[0], &c, 1), 1);
        if (++reports == 2) {
            loop.unwatch(w);
            // Still readable, but no longer watched.
            ASSERT_EQ(::write(p[1], "z", 1), 1);
            // Leaves the loop 20 ms in which a watch still alive would report the "z" and make the
            // count 3.
            loop.after(20ms, [&] { loop.quit(); });
        }
    });
    ASSERT_EQ(::write(p[1], "xy", 2), 2);
    loop.run();
    EXPECT_EQ(reports, 2);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(PollLoop, BackgroundWorkHandsItsResultBackToTheLoop) {
    PollLoop loop;
    const auto main = std::this_thread::get_id();
    std::thread::id worked_on, done_on;
    std::unique_ptr<int> got;
    loop.background(
        [&] {
            worked_on = std::this_thread::get_id();
            return std::make_unique<int>(42);  // results may be move-only
        },
        [&](std::unique_ptr<int> r) {
            done_on = std::this_thread::get_id();
            got = std::move(r);
            loop.quit();
        });
    loop.run();
    EXPECT_NE(worked_on, main);
    EXPECT_EQ(done_on, main);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
}

TEST(FakeLoop, TimeMovesOnlyWhenTheTestSays) {
    FakeLoop loop;
    std::vector<std::string> ran;
    loop.after(100ms, [&] { ran.push_back("100"); });
    const auto cancelled = loop.after(50ms, [&] { ran.push_back("cancelled"); });
    loop.after(10ms, [&] {
        ran.push_back("10");
        loop.post([&] { ran.push_back("posted at 10"); });
    });
    loop.cancel(cancelled);
    // One short of 100 ms, to test the boundary. Work posted by the 10 ms timer runs within this
    // same call.
    loop.advance(99ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"10", "posted at 10"}));
    EXPECT_EQ(loop.timers(), 1u);
    loop.advance(1ms);
    EXPECT_EQ(ran.back(), "100");
    EXPECT_EQ(loop.now(), 100ms);

    int result = 0;
    loop.background([] { return 7; }, [&](int r) { result = r; });
    EXPECT_EQ(result, 0);
    // The result waits as posted work until this call, which returns how many closures it ran.
    EXPECT_EQ(loop.run_posted(), 1u);
    EXPECT_EQ(result, 7);

    int reads = 0;
    const auto w = loop.watch(5, [&] { ++reads; });
    loop.readable(5);
    loop.readable(6);
    loop.unwatch(w);
    loop.readable(5);
    // Only the first readable(5) counts: 6 has no watch, and the second 5 comes after unwatch().
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(loop.watched(5));
}

}  // namespace
}  // namespace brevant_app::loop
