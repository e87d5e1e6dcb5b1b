// libFuzzer target: the size-capped reader of a list of protocol messages.
#include <cstdio>
#include <cstdlib>

#include "pelu_types_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_protocol_messages(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
