// libFuzzer target: strict DER ECDSA signatures.
#include <cstdio>
#include <cstdlib>

#include "crypto_targets.hpp"

// Turns a text returned by check_der into a crash, so libFuzzer saves the input that caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_der(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
