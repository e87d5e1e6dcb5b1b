// libFuzzer target: the readers of the request path's signed records
// (signed requests, starts, answers and closes).
#include <cstdio>
#include <cstdlib>

#include "request_path_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_request_path(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
