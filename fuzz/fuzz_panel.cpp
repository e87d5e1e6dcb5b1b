// libFuzzer target: the panel's readers (ask references, approval-key
// signatures).
#include <cstdio>
#include <cstdlib>

#include "panel_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_panel(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
