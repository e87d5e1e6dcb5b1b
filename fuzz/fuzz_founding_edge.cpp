// libFuzzer target: founding certificates, verified with no parent.
#include <cstdio>
#include <cstdlib>

#include "founding_edge_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_founding_edge(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
