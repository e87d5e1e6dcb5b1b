// libFuzzer target: the move readers (move starts, their bodies, and the
// finished-move message).
#include <cstdio>
#include <cstdlib>

#include "moves_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_moves(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
