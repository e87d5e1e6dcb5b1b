// libFuzzer target: SEC1 points of P-256 (with the compact form) and secp256k1, against OpenSSL.
#include <cstdio>
#include <cstdlib>

#include "crypto_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto broken = brevant_fuzz::check_sec1(data, size)) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
