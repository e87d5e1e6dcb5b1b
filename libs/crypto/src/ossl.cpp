/*
 * Aborts with a message when OpenSSL fails; secret_bn takes that path too, so its result is never
 * null.
 */
#include "ossl.hpp"

#include <cstdio>
#include <cstdlib>

namespace crypto::ossl {

void fail_hard(const char* what) noexcept {
    std::fprintf(stderr, "OpenSSL failed in %s\n", what);
    std::abort();
}

SecretBn secret_bn() {
    SecretBn b(BN_new());
    if (!b) fail_hard("BN_new");
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

}  // namespace crypto::ossl
