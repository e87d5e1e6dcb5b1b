// libFuzzer target: the readers of recovery hints and compact recovery
// payloads, and recipient-only recovery of what they read.
#include <cstdio>
#include <cstdlib>

#include "ve_capsule_recovery_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_ve_capsule_recovery(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
