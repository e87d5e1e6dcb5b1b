// libFuzzer target: the app's envelope parser and opener, with one fixed
// software key.
#include <cstdio>
#include <cstdlib>

#include "app_key_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_app_envelope(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
