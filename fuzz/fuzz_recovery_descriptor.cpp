// libFuzzer target: another member's recovery public data, as the admission
// library, the enrollment check and the child roster read it.
#include <cstdio>
#include <cstdlib>

#include "recovery_descriptor_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::recovery_descriptor::check_recovery_public_data(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
