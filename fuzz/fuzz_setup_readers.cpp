// libFuzzer target: the setup readers (pairing links, setup-channel frames,
// ceremony batches).
#include <cstdio>
#include <cstdlib>

#include "setup_readers_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_setup_readers(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
