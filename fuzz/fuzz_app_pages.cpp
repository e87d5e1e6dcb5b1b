// libFuzzer target: the view frame body the helper sends the app, shown by
// every page the app computes from it.
#include <cstdio>
#include <cstdlib>

#include "app_pages_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_app_pages(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
