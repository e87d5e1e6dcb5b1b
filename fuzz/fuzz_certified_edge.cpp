// libFuzzer target: the readers of outside bytes of the certified-edge checks.
#include <cstdio>
#include <cstdlib>

#include "pelu_propagation_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_certified_edge(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
