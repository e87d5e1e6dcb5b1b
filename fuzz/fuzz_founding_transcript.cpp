// libFuzzer target: the founding transcript reader of the admission module.
#include <cstdio>
#include <cstdlib>

#include "admission_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_founding_transcript(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
