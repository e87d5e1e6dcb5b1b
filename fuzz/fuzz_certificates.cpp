// libFuzzer target: successor certificates, founding proofs and threshold attestations.
#include <cstdio>
#include <cstdlib>

#include "pelu_types_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_certificates(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
