// libFuzzer target: the join's sealed frames (the new device's key, name,
// reveal, binding and recipient statement as the member reads them; the
// member's admission as the new device reads it).
#include <cstdio>
#include <cstdlib>

#include "join_sealed_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_join_sealed(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
