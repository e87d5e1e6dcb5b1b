/*
 * Computes HMAC-SHA256, streaming or in one call, on OpenSSL's EVP_MAC. The constructor sets the
 * key, update feeds data, and finalize returns the tag and restarts the object under the same key
 * for the next message. A copy duplicates the running state, so a shared prefix can be continued
 * in two ways. OpenSSL failures go to ossl::fail_hard and are not returned to the caller.
 */
#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ossl.hpp"

namespace crypto {

namespace {
EVP_MAC* hmac_algorithm() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m == nullptr) ossl::fail_hard("EVP_MAC_fetch(HMAC)");
        return m;
    }();
    return mac;
}

// An OSSL_PARAM stores a pointer to the digest name, not the text, so the name has to live as long
// as the static array. The length 0 has OpenSSL measure the string itself.
const OSSL_PARAM* sha256_params() {
    static char digest[] = "SHA256";
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return params;
}
}  // namespace

struct HmacSha256::Ctx {
    ossl::MacCtx mac;
};

HmacSha256::HmacSha256(ByteView key) : ctx_(std::make_unique<Ctx>()) {
    ctx_->mac.reset(EVP_MAC_CTX_new(hmac_algorithm()));
    if (!ctx_->mac) ossl::fail_hard("EVP_MAC_CTX_new");
    // OpenSSL reads a null key pointer as "keep the previous key", so an
    // empty key is passed as a pointer to a zero-length buffer.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : key.data();
    if (EVP_MAC_init(ctx_->mac.get(), k, key.size(), sha256_params()) != 1)
        ossl::fail_hard("HMAC init");
}

HmacSha256::HmacSha256(const HmacSha256& other) : ctx_(std::make_unique<Ctx>()) {
    ctx_->mac.reset(EVP_MAC_CTX_dup(other.ctx_->mac.get()));
    if (!ctx_->mac) ossl::fail_hard("HMAC copy");
}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
    if (this != &other) {
        // The duplicate is made before the old state is replaced. The target may have been moved
        // from and have no Ctx, hence the allocation below.
        ossl::MacCtx copy(EVP_MAC_CTX_dup(other.ctx_->mac.get()));
        if (!copy) ossl::fail_hard("HMAC copy");
        if (!ctx_) ctx_ = std::make_unique<Ctx>();
        ctx_->mac = std::move(copy);
    }
    return *this;
}

// Moving leaves the source with a null ctx_. It can then be destroyed or assigned to, but update,
// finalize and copying from it would dereference null.
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx_->mac.get(), data.data(), data.size()) != 1)
        ossl::fail_hard("HMAC update");
    return *this;
}

Digest32 HmacSha256::finalize() {
    Digest32 out{};
    std::size_t len = 0;
    // The length is checked as well, so a digest of another size could not pass as a full 32-byte
    // tag.
    if (EVP_MAC_final(ctx_->mac.get(), out.data(), &len, out.size()) != 1 || len != out.size())
        ossl::fail_hard("HMAC final");
    // A null key restarts the same keyed state.
    if (EVP_MAC_init(ctx_->mac.get(), nullptr, 0, nullptr) != 1) ossl::fail_hard("HMAC reinit");
    return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
    HmacSha256 h(key);
    h.update(data);
    return h.finalize();
}

}  // namespace crypto
