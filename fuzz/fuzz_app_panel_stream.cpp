// libFuzzer target: the helper's side of the panel socket, into the app's panel connection.
#include <cstdio>
#include <cstdlib>

#include "app_panel_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_app_panel_stream(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
