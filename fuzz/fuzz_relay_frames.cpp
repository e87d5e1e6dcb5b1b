// libFuzzer target: what a relay client sends to the relay.
#include <cstdio>
#include <cstdlib>

#include "relay_frames_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relay_frames(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
