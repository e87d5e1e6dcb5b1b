// libFuzzer target: the installer's standard output and standard error, read by both of the app's installer readers.
#include <cstdio>
#include <cstdlib>

#include "setup_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_installer_output(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
