// libFuzzer target: the item-read request record and the agent-command
// parser.
#include <cstdio>
#include <cstdlib>

#include "request_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_request_readers(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
