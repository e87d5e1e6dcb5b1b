// libFuzzer target: the pairing readers (introductions, the proposal, the
// sealed-password and ready frames).
#include <cstdio>
#include <cstdlib>

#include "pairing_frames_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_pairing_frames(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
