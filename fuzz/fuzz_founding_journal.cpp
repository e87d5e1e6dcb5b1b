// libFuzzer target: the artifact check of the founding journal, over the
// envelope and pending metadata of a PREPARED record.
#include <cstdio>
#include <cstdlib>

#include "founding_journal_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::founding_journal::check_founding_journal(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
