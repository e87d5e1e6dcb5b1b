// libFuzzer target: the reader of a device's saved state, with the
// membership, enrolment and every record nested in them.
#include <cstdio>
#include <cstdlib>

#include "saved_state_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_saved_state(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
