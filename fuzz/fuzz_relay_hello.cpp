// libFuzzer target: the first bytes a client sends the relay, its TLS hello.
#include <cstdio>
#include <cstdlib>

#include "relay_hello_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relay_hello(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
