// The presence watcher at rest: a watcher with nothing to report, started
// on a PollLoop of its own thread, over 30 s. The loop thread's voluntary
// context switches (each one a sleep in poll that something ended) are
// counted by the kernel in /proc; an idle watcher should wake the loop once
// per 5-second poll and for nothing else.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "brevant_app/loop/poll_loop.hpp"
#include "brevant_app/presence/presence.hpp"

namespace {

using namespace std::chrono_literals;

// A session that never locks and always had input just now.
struct QuietSession final : brevant_app::presence::PresenceSource {
    std::optional<bool> locked() override { return false; }
    std::optional<double> idle_seconds() override { return 0.0; }
    void on_lock_changed(std::function<void()>) override {}
};

long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
}

void BM_IdlePresenceWakes(benchmark::State& state) {
    const auto window = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        brevant_app::loop::PollLoop loop;
        QuietSession session;
        std::promise<pid_t> started;
        std::jthread thread([&] {
            brevant_app::presence::Presence presence(loop, session);
            presence.start();
            started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            loop.run();
        });
        const pid_t tid = started.get_future().get();
        // Let the loop settle into its first wait.
        std::this_thread::sleep_for(100ms);
        const long before = voluntary_switches(tid);
        std::this_thread::sleep_for(window);
        const long after = voluntary_switches(tid);
        loop.quit();
        thread.join();
        state.counters["wakes"] = static_cast<double>(after - before);
        state.counters["polls"] = static_cast<double>(window / brevant_app::presence::kPollPeriod);
    }
}
BENCHMARK(BM_IdlePresenceWakes)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
