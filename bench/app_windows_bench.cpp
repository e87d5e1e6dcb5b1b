// The input gate's model of the screen's windows: judging one press on the
// app's dialog (a point and the dialog's seven words) with thousands of
// other windows on the screen, half of them stacked above the dialog, none
// over it; and following one notice (a window moved and restacked). Both
// run on the app's drawing thread.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "brevant_app/pages/frame/windows_over.hpp"

namespace {

namespace fm = brevant_app::pages::frame;

constexpr fm::WindowsOver::Window kApp = 0x200001, kOwnBase = 0x200000, kOwnMask = 0x1fffff;
constexpr fm::Area kDialog{1200, 300, 490, 420};

// `count` small windows scattered over a 3840 by 2160 screen away from the
// dialog, and the dialog in the middle of their stacking order; `wide` of
// them as bands across the screen with a hole where the dialog is (each
// press looks at those).
fm::WindowsOver screen(int count, int wide) {
    std::mt19937 random(1);
    fm::WindowsOver windows;
    windows.own(kOwnBase, kOwnMask);
    std::vector<fm::WindowsOver::Window> listed;
    for (int i = 0; i < count; ++i) listed.push_back(static_cast<fm::WindowsOver::Window>(100 + i));
    listed.insert(listed.begin() + count / 2, kApp);
    windows.listed(listed);
    for (const auto w : listed) {
        if (w == kApp) {
            windows.placed(w, kDialog, 0, true);
            continue;
        }
        if (static_cast<int>(w) - 100 >= count - wide) {
            windows.placed(w, {0, 0, 3840, 2160}, 0, true);
            windows.reshaped(w, true, {0, 0, 3840, 2160});
            windows.shaped(w, {{0, 0, 3840, 250}, {0, 800, 3840, 1360}});
            continue;
        }
        fm::Area area{static_cast<int>(random() % 3800), static_cast<int>(random() % 2100), 40, 40};
        if (area.meets(kDialog)) area.y = (area.y + 600) % 2100;
        if (area.meets(kDialog)) area.x = 0;
        windows.placed(w, area, 0, true);
    }
    return windows;
}

const std::vector<fm::Area> kWords = {{1224, 324, 120, 30}, {1224, 370, 440, 120}, {1224, 500, 440, 60},
                                      {1224, 570, 440, 20}, {1224, 596, 440, 36}, {1224, 652, 60, 30},
                                      {1620, 652, 46, 30}};

void press_on_the_dialog(benchmark::State& state) {
    const auto windows = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const bool covered = windows.covers(kApp, fm::Area{1640, 667, 1, 1}, kWords);
        benchmark::DoNotOptimize(covered);
        if (covered) state.SkipWithError("the dialog is covered");
    }
}
BENCHMARK(press_on_the_dialog)->Args({2000, 0})->Args({20000, 0})->Args({2000, 100})->Args({20000, 1000});

void a_window_moved_and_restacked(benchmark::State& state) {
    auto windows = screen(static_cast<int>(state.range(0)), 0);
    std::mt19937 random(2);
    for (auto _ : state) {
        const auto w = static_cast<fm::WindowsOver::Window>(100 + random() % state.range(0));
        const auto above = static_cast<fm::WindowsOver::Window>(100 + random() % state.range(0));
        if (w == above) continue;
        benchmark::DoNotOptimize(
            windows.configured(w, {static_cast<int>(random() % 1000), 0, 40, 40}, above));
    }
}
BENCHMARK(a_window_moved_and_restacked)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
