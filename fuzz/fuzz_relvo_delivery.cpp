// libFuzzer target: the readers of delivery bundles and catch-up requests.
#include <cstdio>
#include <cstdlib>

#include "relvo_delivery_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relvo_delivery(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
