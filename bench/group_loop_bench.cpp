// The group loop's idle turn: a member device of the core's test group
// (testdata/relvo-core) held by its loop, joined to its room, with one open
// item-read request shown to the person. Each second of an idle group runs
// a timer turn: the device's timers, its screen recomputed and compared with
// the one published, nothing handed on. Also the screen alone.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "host/loop_fixture.hpp"
#include "relvo_core/device/screen/screen.hpp"

namespace {

using namespace relvo_core;
using namespace relvo_core::test::loop;

struct Held {
    TestClock clock;
    std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
    std::optional<host::Driven> driven;

    Held() {
        driven.emplace(host::Driven::create(platform_of(1), network, clock.clock(), config_of(1)));
        check(driven->start());
        const auto [stamp, number] = network->joins.back();
        check(driven->turn(host::event::Connected{
            stamp, number, std::make_shared<relvo_core::test::device::FakeConnection>()}));
        check(driven->turn(host::event::Frame{request_frame(clock.now_s(), 910)}));
        if (view_of(*driven->loop().view()).asks.size() != 1)
            throw std::runtime_error("no ask shown");
    }
    static void check(const Result<void>& r) {
        if (!r) throw std::runtime_error(r.error().debug_string());
    }
};

void BM_IdleTimerTurn(benchmark::State& state) {
    Held held;
    const auto count = view_of(*held.driven->loop().view()).count;
    for (auto _ : state) Held::check(held.driven->tick());
    if (view_of(*held.driven->loop().view()).count != count)
        state.SkipWithError("an idle turn published a view");
}
BENCHMARK(BM_IdleTimerTurn);

void BM_Refresh(benchmark::State& state) {
    Held held;
    auto& device = *held.driven->loop().device();
    for (auto _ : state) {
        device.refresh();
        benchmark::DoNotOptimize(device.outputs);
    }
    if (!device.outputs.empty()) state.SkipWithError("an unchanged screen was published");
}
BENCHMARK(BM_Refresh);

}  // namespace

BENCHMARK_MAIN();
