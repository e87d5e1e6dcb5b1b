// libFuzzer target: the view frame body the helper sends the app, read as
// the app reads it.
#include <cstdio>
#include <cstdlib>

#include "group_view_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_group_view(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
