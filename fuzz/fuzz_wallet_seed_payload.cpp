// libFuzzer target: the opener of sealed wallet seed payloads, on raw payloads
// and on properly sealed arbitrary plaintexts (the first byte picks which).
#include <cstdio>
#include <cstdlib>

#include "ceremony_records_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::ceremony::check_wallet_seed_payload(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
