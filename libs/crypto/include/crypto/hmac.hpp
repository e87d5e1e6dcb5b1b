// HMAC-SHA256 (RFC 2104), one-shot and streaming.
#pragma once

#include <memory>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"

namespace crypto {

// A keyed HMAC-SHA256 state. The key is kept (inside OpenSSL's context) for
// the life of the object, so that finalize() can start the next message
// under the same key; it is cleared when the object is destroyed. A state can
// be copied to reuse a common prefix.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    HmacSha256(const HmacSha256& other);
    HmacSha256& operator=(const HmacSha256& other);
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;
    ~HmacSha256();

    HmacSha256& update(ByteView data);
    HmacSha256& update(std::string_view text) { return update(view(text)); }
    HmacSha256& update_u8(std::uint8_t b) { return update(ByteView(&b, 1)); }
    // Finishes the tag; the state then starts a new message under the same key.
    Digest32 finalize();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Digest32 hmac_sha256(ByteView key, ByteView data);

}  // namespace crypto
