// The screening workers: their count, how work is cut among them, and the
// same answers whatever the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "screen_util.hpp"
#include "ve_capsule/screens/parallel.hpp"

namespace {

using namespace ve_capsule;
using ve_capsule::testing::ThreadsSetting;

// Checks how the worker helpers split and run their tasks: the count chosen from a thread setting,
// the consecutive chunks handed to workers, and what happens when a thread cannot start. Each test
// puts a ThreadsSetting in scope before it calls the helpers, since the count is taken from it. A
// mutex-guarded recorder, filled from inside the callbacks, shows which thread handled which item.
// The machine's parallelism, taken as one when unknown, keeps the expected counts right on
// machines of different sizes.
std::size_t machine() {
    return parallel::available_parallelism().value_or(1);
}

TEST(Workers, CountFollowsTheSettingCappedByTasksAndMachine) {
    const std::size_t p = machine();
    struct Case {
        std::optional<std::string> setting;
        std::size_t tasks;
        std::size_t expected;
    };
    // The literal counts 2 and 3 hold even at p = 1, because the cap of four times the parallelism
    // is then still 4.
    const std::vector<Case> cases = {
        {std::nullopt, 1000, std::min<std::size_t>(1000, p)},
        {"3", 10, 3},
        {"+3", 10, 3},
        {"2", 1000, 2},
        {"3", 1, 1},  // one task: the serial path whatever the setting
        {"3", 0, 1},
        // Not a positive decimal integer: the machine's parallelism instead.
        {"0", 1000, std::min<std::size_t>(1000, p)},
        {"-2", 1000, std::min<std::size_t>(1000, p)},
        {"word", 1000, std::min<std::size_t>(1000, p)},
        {" 3", 1000, std::min<std::size_t>(1000, p)},
        {"3 ", 1000, std::min<std::size_t>(1000, p)},
        {"", 1000, std::min<std::size_t>(1000, p)},
        {"++3", 1000, std::min<std::size_t>(1000, p)},
        {"99999999999999999999999", 1000, std::min<std::size_t>(1000, p)},
        // A setting far above the machine is cut to four times its parallelism.
        {"100000", 1000000, 4 * p},
        {"+100000", 1000000, 4 * p},
    };
    for (const Case& c : cases) {
        ThreadsSetting setting(c.setting);
        EXPECT_EQ(parallel::worker_count(c.tasks), c.expected)
            << "setting '" << c.setting.value_or("<unset>") << "', " << c.tasks << " tasks";
    }
}

// Which thread tested which item.
struct Recorder {
    // Workers call note at the same time, and an insertion into the map would race without the
    // lock.
    std::mutex mutex;
    std::map<std::thread::id, std::vector<int>> by_thread;
    void note(int item) {
        std::lock_guard lock(mutex);
        by_thread[std::this_thread::get_id()].push_back(item);
    }
};

TEST(Workers, AnyCutsItemsIntoConsecutiveChunksOneWorkerEach) {
    ThreadsSetting setting("3");
    std::vector<int> items(10);
    std::iota(items.begin(), items.end(), 0);
    Recorder r;
    // The predicate is false for each item, so no early answer can cut the search short and all
    // ten are recorded.
    EXPECT_FALSE(parallel::parallel_any(std::span<const int>(items), [&](int i) {
        r.note(i);
        return false;
    }));
    std::vector<std::vector<int>> chunks;
    for (auto& [id, list] : r.by_thread) {
        EXPECT_NE(id, std::this_thread::get_id());
        std::sort(list.begin(), list.end());
        chunks.push_back(list);
    }
    // The map is ordered by thread id, which says nothing about chunk order, so the lists are
    // sorted by their first items.
    std::sort(chunks.begin(), chunks.end());
    // Ten items over three workers give chunks of ceil(10/3) = 4, which leaves 2 for the last.
    EXPECT_EQ(chunks, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
}

TEST(Workers, AnswersAreTheSameForEveryWorkerCount) {
    std::vector<int> items(13);
    std::iota(items.begin(), items.end(), 0);
    const std::span<const int> all(items);
    // The lambda confines the setting of one to this baseline; it has ended before the loop sets
    // its own counts.
    const std::vector<int> serial_squares = [&] {
        ThreadsSetting one("1");
        return parallel::parallel_map_indexed(13, [](std::size_t i) { return int(i * i); });
    }();
    for (const char* threads : {"1", "2", "3", "8"}) {
        ThreadsSetting setting(threads);
        SCOPED_TRACE(threads);
        EXPECT_FALSE(parallel::parallel_any(std::span<const int>(), [](int) { return true; }));
        EXPECT_TRUE(parallel::parallel_any(all, [](int i) { return i == 12; }));  // last only
        EXPECT_TRUE(parallel::parallel_any(all, [](int i) { return i == 0; }));
        EXPECT_FALSE(parallel::parallel_any(all, [](int i) { return i > 12; }));
        EXPECT_EQ(parallel::parallel_map_indexed(13, [](std::size_t i) { return int(i * i); }),
                  serial_squares);
        EXPECT_TRUE(parallel::parallel_map_indexed(0, [](std::size_t i) { return i; }).empty());
        EXPECT_EQ(parallel::parallel_map_indexed(1, [](std::size_t i) { return i + 5; }),
                  std::vector<std::size_t>{5});
    }
}

TEST(Workers, AChunkWhoseThreadCannotStartRunsOnTheCaller) {
    ThreadsSetting setting("4");
    Recorder r;
    // The next two thread starts are refused, and each refusal counts this down by one. Ten
    // indices over four workers make ranges of 3, 3, 3 and 1.
    parallel::detail::refused_thread_starts = 2;
    const auto squares = parallel::parallel_map_indexed(10, [&](std::size_t i) {
        r.note(int(i));
        return i * i;
    });
    EXPECT_EQ(parallel::detail::refused_thread_starts.load(), 0u);
    ASSERT_EQ(squares.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(squares[i], i * i);
    // Two ranges of three ran on this thread.
    EXPECT_EQ(r.by_thread[std::this_thread::get_id()].size(), 6u);

    // All four starts are refused, so the caller runs the whole search and must still reach item 9
    // in the last chunk.
    parallel::detail::refused_thread_starts = 4;
    std::vector<int> items(10);
    std::iota(items.begin(), items.end(), 0);
    EXPECT_TRUE(parallel::parallel_any(std::span<const int>(items), [](int i) { return i == 9; }));
    EXPECT_EQ(parallel::detail::refused_thread_starts.load(), 0u);
}

}  // namespace
