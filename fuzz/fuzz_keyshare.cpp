// libFuzzer target: a key share's stored form (KeyShare::from_bytes and the stored payload holder).
#include <cstdio>
#include <cstdlib>

#include "pelu_types_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_keyshare(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
