// libFuzzer target: the app's stored keys: the wrapping-key record, an
// arming key's metadata, an arming item and the approval-key item (the
// first byte chooses).
#include <cstdio>
#include <cstdlib>

#include "app_key_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_app_key_records(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
