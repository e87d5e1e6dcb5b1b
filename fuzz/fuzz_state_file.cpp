// libFuzzer target: the state file reader.
#include <cstdio>
#include <cstdlib>

#include "relvo_mac_targets.hpp"

// Runs check_state_file on one input; no result returns 0, while a text reaches stderr before the
// abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_state_file(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
