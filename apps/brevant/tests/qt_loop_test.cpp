/*
 * Runs the Qt loop adapter against a real event loop. Each test queues work, then blocks in
 * `QCoreApplication::exec()` on the test's own thread until a callback calls `exit`, so a callback
 * that never arrives hangs the test instead of failing it.
 */
#include "loop/qt_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <string>
#include <thread>
#include <vector>

namespace brevant {
namespace {

using namespace std::chrono_literals;

TEST(QtLoop, PostedWorkRunsInOrderOnQtsThread) {
    QtLoop loop;
    const auto main = std::this_thread::get_id();
    // Needs no lock: the poster only queues lambdas, and the test expects each to run on this
    // thread.
    std::vector<int> order;
    bool elsewhere = false;
    std::jthread poster([&] {
        for (int i = 0; i < 300; ++i)
            loop.post([&, i] {
                elsewhere = elsewhere || std::this_thread::get_id() != main;
                order.push_back(i);
                // Item 299 is posted last, so in-order delivery has all 300 recorded before the
                // loop ends.
                if (i == 299) QCoreApplication::exit(0);
            });
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtLoop, AfterFiresOnceAndNeverOnceCancelled) {
    QtLoop loop;
    std::vector<std::string> fired;
    const auto cancelled = loop.after(1ms, [&] { fired.push_back("cancelled"); });
    loop.after(2ms, [&] { fired.push_back("once"); });
    // Ends the loop well after 1ms and 2ms, leaving time for a wrong or repeated firing to show.
    loop.after(40ms, [&] { QCoreApplication::exit(0); });
    loop.cancel(cancelled);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(fired, std::vector<std::string>{"once"});
}

TEST(QtLoop, ReportsAReadablePipe) {
    QtLoop loop;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string got;
    // Declared before the callback, which captures it by reference to unwatch itself; it is
    // assigned before `exec()` starts.
    brevant_app::loop::Watch watch;
    watch = loop.watch(p[0], [&] {
        char buf[16];
        const auto n = ::read(p[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        loop.unwatch(watch);
        QCoreApplication::exit(0);
    });
    std::jthread writer([&] { EXPECT_EQ(::write(p[1], "ready", 5), 5); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(got, "ready");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(QtLoop, BackgroundResultsComeBackOnQtsThread) {
    QtLoop loop;
    const auto main = std::this_thread::get_id();
    std::thread::id worked, done;
    // The worker's 5 becomes `r`, then the exit code `exec()` returns.
    loop.background([&] { worked = std::this_thread::get_id(); return 5; },
                    [&](int r) {
                        done = std::this_thread::get_id();
                        QCoreApplication::exit(r);
                    });
    EXPECT_EQ(QCoreApplication::exec(), 5);
    EXPECT_NE(worked, main);
    EXPECT_EQ(done, main);
}

}  // namespace
}  // namespace brevant
