// libFuzzer target: the room readers (relay answers, room moves, notices).
#include <cstdio>
#include <cstdlib>

#include "rooms_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_rooms(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
