// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brevant_bench {

// A figure measured on a failed step means nothing: stop the program,
// naming the step.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark check failed: %s\n", what);
        std::exit(1);
    }
}

// The main of a benchmark program that also plays a part of its own,
// started by its benchmarks as another user with `inside` as its one
// argument: that part runs `part`, anything else runs the benchmarks.
inline int main_with_part(int argc, char** argv, std::string_view inside, int (*part)()) {
    if (argc == 2 && std::string_view(argv[1]) == inside) return part();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Whether a rig that set itself up (`error` empty when it did) took
// `rounds` warm-up rounds; otherwise the benchmark is skipped with the
// reason, `why_failed` telling what the failed round left.
template <class Round, class WhyFailed>
bool warmed(benchmark::State& state, const std::string& error, int rounds, Round round, WhyFailed why_failed) {
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return false;
    }
    for (int i = 0; i < rounds; ++i)
        if (!round()) {
            state.SkipWithError(("a warm-up round failed: " + why_failed()).c_str());
            return false;
        }
    return true;
}

}  // namespace brevant_bench
