// HKDF-SHA256 (RFC 5869): extract, expand, and both at once. Outputs are
// secrets and come back in wiping buffers.
#pragma once

#include <cstddef>
#include <span>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace crypto {

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// PRK = HMAC-SHA256(salt, ikm). An empty salt stands for 32 zero bytes,
// which gives the same HMAC key.
SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm);

// Fills `out` with the first out.size() bytes of the expansion of `prk`
// under `info`. Refuses more than 255 * 32 bytes.
Result<void> hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// Extract then expand.
Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

}  // namespace crypto
