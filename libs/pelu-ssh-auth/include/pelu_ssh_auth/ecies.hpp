// The emoji fingerprint that two devices compare while pairing.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.hpp"

namespace pelu_ssh_auth::ecies {

// The first 9 bytes of SHA-256("pelu/fp/v1" ‖ data).
crypto::ByteArray<9> emoji_fingerprint_seed_from_bytes(crypto::ByteView data);
// Eight 6-bit indices (0 to 63) cut from the first 48 bits of the seed,
// most significant first.
std::array<std::uint8_t, 8> emoji_fingerprint_indices_from_bytes(crypto::ByteView data);

}  // namespace pelu_ssh_auth::ecies
