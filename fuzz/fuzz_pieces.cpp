// libFuzzer target: the piece readers (manifests, piece requests, piece frames).
#include <cstdio>
#include <cstdlib>

#include "pieces_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_pieces(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
