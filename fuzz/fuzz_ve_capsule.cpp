// libFuzzer target: the reader of capsule bytes, and verification of what it
// reads against a fixed password capsule.
#include <cstdio>
#include <cstdlib>

#include "ve_capsule_seal_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_ve_capsule(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
