// libFuzzer target: the reader program's reader of the helper's messages.
#include <cstdio>
#include <cstdlib>

#include "reader_frames_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_reader_frames(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
