// libFuzzer target: opening a v3 ciphertext (P-256 key encryption).
#include <cstdio>
#include <cstdlib>

#include "pelu_envelope_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_v3_ciphertext(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
