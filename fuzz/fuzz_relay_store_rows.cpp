// libFuzzer target: the rows of the relay's store, read back.
#include <cstdio>
#include <cstdlib>

#include "relay_store_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relay_store_rows(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
