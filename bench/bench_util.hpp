// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace brevant_bench
