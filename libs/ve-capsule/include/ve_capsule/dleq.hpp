// Framed absorption into a running SHA-256: the statement transcript, the
// range proof's challenge source, the linking nonces and the DLEQ nonce and
// challenge all feed their items through it.
#pragma once

#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"

namespace ve_capsule::dleq {

// Feeds the 4-byte big-endian length (saturated at 0xFFFFFFFF), then the bytes.
void absorb_nonce_field(crypto::Sha256& hash, crypto::ByteView bytes);
inline void absorb_nonce_field(crypto::Sha256& hash, std::string_view text) {
    absorb_nonce_field(hash, crypto::view(text));
}

}  // namespace ve_capsule::dleq
