// Helpers shared by the benchmark programs.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace brevant_bench {

// A figure measured on a failed step means nothing: stop the program,
// naming the step.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark check failed: %s\n", what);
        std::exit(1);
    }
}

}  // namespace brevant_bench
