// libFuzzer target: the reader of a sealed core's 5,363-byte proof.
#include <cstdio>
#include <cstdlib>

#include "ve_capsule_proof_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_ve_capsule_proof(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
