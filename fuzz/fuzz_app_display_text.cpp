// libFuzzer target: text another party chose, through the app's display
// mapping and the display text the app's widgets take.
#include <cstdio>
#include <cstdlib>

#include "app_text_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_display_text(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
