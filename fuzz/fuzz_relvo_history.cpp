// libFuzzer target: the readers of the core's chain records (histories, fork
// proofs, room lists and rollback sets).
#include <cstdio>
#include <cstdlib>

#include "relvo_history_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_relvo_history(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
