// libFuzzer target: a setup-channel message, read and opened.
#include <cstdio>
#include <cstdlib>

#include "pelu_channel_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_channel_message(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
