// Ownership of OpenSSL objects. Every OpenSSL object the primitives create is
// held by one of these, so that no path (errors included) leaks one, and the
// ones that can hold secrets are freed with their clearing variant.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace crypto::ossl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
// For values derived from a secret: the limbs are zeroed before release.
using SecretBn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using MontCtx = std::unique_ptr<BN_MONT_CTX, Deleter<BN_MONT_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_clear_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// For calls that cannot fail short of memory exhaustion or a broken library,
// where the caller has no error path: stop rather than continue on garbage.
[[noreturn]] void fail_hard(const char* what) noexcept;

// A fresh BIGNUM marked for OpenSSL's constant-time code paths.
SecretBn secret_bn();

}  // namespace crypto::ossl
