// libFuzzer target: the size-capped readers of the founding's and the
// reconfiguration's records, one per payload label (the first byte picks it).
#include <cstdio>
#include <cstdlib>

#include "ceremony_records_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::ceremony::check_ceremony_records(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
