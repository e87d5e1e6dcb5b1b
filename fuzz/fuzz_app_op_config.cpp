// libFuzzer target: 1Password's command-line configuration file, and a url from it, read as the app reads them.
#include <cstdio>
#include <cstdlib>

#include "setup_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_op_config(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
