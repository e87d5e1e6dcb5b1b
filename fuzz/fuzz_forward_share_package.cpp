// libFuzzer target: forward-share packages from peers, bound to a fixed
// capsule-construction edge and their metadata checked.
#include <cstdio>
#include <cstdlib>

#include "forward_share_package_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_forward_share_package(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
