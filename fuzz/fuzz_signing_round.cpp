// libFuzzer target: the signing round frame and the reader of its round.
#include <cstdio>
#include <cstdlib>

#include "signing_round_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_signing_round(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
