// libFuzzer target: HPKE open (base mode, P-256, AES-256-GCM) under a fixed recipient key.
#include <cstdio>
#include <cstdlib>

#include "crypto_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_hpke_open(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
