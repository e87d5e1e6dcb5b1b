// libFuzzer target: the readers of the core's sealing records (sealed
// passwords, seal proofs, group records, head records) and of the group
// message frame.
#include <cstdio>
#include <cstdlib>

#include "relvo_records_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relvo_records(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
