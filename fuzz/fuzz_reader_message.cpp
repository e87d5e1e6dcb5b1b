// libFuzzer target: one reader message to the registry of reads settled at
// the Mac.
#include <cstdio>
#include <cstdlib>

#include "local_reads_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_reader_message(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
