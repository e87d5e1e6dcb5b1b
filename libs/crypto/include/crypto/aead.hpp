// AES-GCM with a 12-byte nonce and a 16-byte tag. The sealed form is the
// ciphertext followed by its tag. AES-256-GCM is the system's cipher;
// AES-128-GCM exists for the HPKE suite that uses it.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"

namespace crypto {

inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Key of 32 bytes. Fails only on a key or nonce of the wrong length.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails with Errc::auth_failed when the tag does not match the key, nonce,
// associated data and ciphertext; no plaintext is returned or left behind.
Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// The same with a 16-byte key.
Result<Bytes> aes128gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<SecretBytes> aes128gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace crypto
