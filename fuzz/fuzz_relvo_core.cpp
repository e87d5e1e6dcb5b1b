// libFuzzer target: the readers of the core's own binary records (signed
// items, the device-name book, the codec's lists) and the name cleaner.
#include <cstdio>
#include <cstdlib>

#include "relvo_core_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relvo_core(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
