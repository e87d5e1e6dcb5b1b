/*
 * Hashes data behind a fixed prefix and turns the first 48 digest bits into eight numbers from 0
 * to 63; the seed keeps nine bytes, but the indices read only the first six.
 */
#include "pelu_ssh_auth/ecies.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"

namespace pelu_ssh_auth::ecies {

crypto::ByteArray<9> emoji_fingerprint_seed_from_bytes(crypto::ByteView data) {
    const auto digest = crypto::Sha256().update("pelu/fp/v1").update(data).finalize();
    crypto::ByteArray<9> seed{};
    std::copy_n(digest.begin(), seed.size(), seed.begin());
    return seed;
}

std::array<std::uint8_t, 8> emoji_fingerprint_indices_from_bytes(crypto::ByteView data) {
    const auto seed = emoji_fingerprint_seed_from_bytes(data);
    std::array<std::uint8_t, 8> out{};
    // Two groups of three bytes, each cut into four 6-bit indices.
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint8_t b0 = seed[3 * half];
        const std::uint8_t b1 = seed[3 * half + 1];
        const std::uint8_t b2 = seed[3 * half + 2];
        out[4 * half + 0] = static_cast<std::uint8_t>(b0 >> 2);
        // Bits left over from one byte open the next index: bytes 0x12, 0x34, 0x56 give 4, 35, 17,
        // 22.
        out[4 * half + 1] = static_cast<std::uint8_t>(((b0 & 3) << 4) | (b1 >> 4));
        out[4 * half + 2] = static_cast<std::uint8_t>(((b1 & 15) << 2) | (b2 >> 6));
        out[4 * half + 3] = static_cast<std::uint8_t>(b2 & 63);
    }
    return out;
}

}  // namespace pelu_ssh_auth::ecies
