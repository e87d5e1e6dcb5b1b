// libFuzzer target: the split-partial commitment reader and the recovery
// pieces of forward-share packages (the first byte picks which).
#include <cstdio>
#include <cstdlib>

#include "share_construction_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::share_construction::check_share_construction(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
