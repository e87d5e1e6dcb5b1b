// SHA-256, one-shot and streaming. A streaming state can be copied, so that a
// tagged-hash prefix is computed once and reused.
#pragma once

#include <memory>

#include "crypto/bytes.hpp"

namespace crypto {

using Digest32 = ByteArray<32>;

class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    Sha256& update(ByteView data);
    Sha256& update(std::string_view text) { return update(view(text)); }
    Sha256& update_u8(std::uint8_t b) { return update(ByteView(&b, 1)); }
    // Finishes the hash; the state is reset afterwards and can be reused.
    Digest32 finalize();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Digest32 sha256(ByteView data);
inline Digest32 sha256(std::string_view text) { return sha256(view(text)); }

}  // namespace crypto
