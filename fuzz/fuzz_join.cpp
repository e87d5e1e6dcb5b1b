// libFuzzer target: the join readers (the hello, the member's first frame,
// the recipient statement, a deliverer's delivery request).
#include <cstdio>
#include <cstdlib>

#include "join_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_join(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
