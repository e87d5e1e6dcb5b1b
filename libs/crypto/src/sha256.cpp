/*
 * Computes SHA-256 through OpenSSL's EVP interface, as a copyable incremental hasher and as a
 * one-shot function. Each hasher owns its EVP context, and all of them share one fetched algorithm
 * object. A failing OpenSSL call aborts the process, so callers have no error to handle.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {

namespace {
[[noreturn]] void openssl_broke(const char* what) {
    std::fprintf(stderr, "OpenSSL failed in %s\n", what);
    std::abort();
}

const EVP_MD* sha256_md() {
    // Fetched on first use and kept for the life of the process.
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr) openssl_broke("EVP_MD_fetch");
        return m;
    }();
    return md;
}
}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* ctx = nullptr;
    Ctx() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) openssl_broke("SHA-256 init");
    }
    ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}

// The source must still hold a context, so it can't be a moved-from hasher.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Ctx>()) {
    if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) openssl_broke("SHA-256 copy");
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this == &other) return *this;
    // A moved-from state has no context; assigning to it must still work.
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) openssl_broke("SHA-256 copy");
    return *this;
}

// Moving leaves the source with a null ctx_: it may be assigned to or destroyed, but not updated
// or finalized.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) openssl_broke("SHA-256 update");
    return *this;
}

Digest32 Sha256::finalize() {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx, out.data(), &len) != 1 || len != 32) openssl_broke("SHA-256 final");
    // Restarts as plain SHA-256 with nothing absorbed, so a tagged prefix is gone after finalize.
    if (EVP_DigestInit_ex(ctx_->ctx, sha256_md(), nullptr) != 1) openssl_broke("SHA-256 init");
    return out;
}

Digest32 sha256(ByteView data) {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) openssl_broke("SHA-256");
    return out;
}

}  // namespace crypto
