// libFuzzer target: the app's arming key in X9.63 form.
#include <cstdio>
#include <cstdlib>

#include "relvo_mac_key_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_arming_key(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
