// libFuzzer target: the capsule library's point codec, key readers and
// capsule prefix.
#include <cstdio>
#include <cstdlib>

#include "ve_capsule_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_ve_capsule_codec(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
