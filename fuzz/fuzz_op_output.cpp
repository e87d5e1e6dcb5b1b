// libFuzzer target: what the helper takes from 1Password's output.
#include <cstdio>
#include <cstdlib>

#include "onepassword_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_op_output(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
