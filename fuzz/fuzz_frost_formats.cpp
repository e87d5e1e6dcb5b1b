// libFuzzer target: the FROST compact formats (key packages, public key packages, DKG round-1
// packages, signing commitments, signature shares, signatures).
#include <cstdio>
#include <cstdlib>

#include "frost_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_frost_formats(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
