// libFuzzer target: successor certificates from peers, checked against a
// fixed public parent.
#include <cstdio>
#include <cstdlib>

#include "successor_edge_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_successor_edge(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
