// The demo: runs the most complete path the system has so far and prints
// what a reader can check independently.
#include <cstdio>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

int main() {
    bool ok = true;
    auto check = [&](const char* what, bool passed) {
        std::printf("%-40s %s\n", what, passed ? "ok" : "FAILED");
        ok &= passed;
    };
    check("SHA-256 of \"abc\"",
          crypto::to_hex(crypto::sha256("abc")) ==
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::ByteArray<32> r{};
    crypto::os_random().fill(r);
    check("operating-system random source", r != crypto::ByteArray<32>{});
    std::printf("%s\n", ok ? "brevant-demo: all checks passed" : "brevant-demo: a check failed");
    return ok ? 0 : 1;
}
