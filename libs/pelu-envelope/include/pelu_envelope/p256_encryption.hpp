// Encryption of a short byte string to one P-256 public key: a fresh
// ephemeral key, ECDH, HKDF-SHA256 under a domain context both sides know,
// and AES-256-GCM. The output (a "v3 ciphertext") is
//
//   ephemeral public key, uncompressed SEC1 (65) ‖ nonce (12) ‖ AES-256-GCM
//   ciphertext and tag (m + 16)
//
// so always 93 + m bytes for an m-byte plaintext. The envelope wraps its
// content key for each reader this way; the request path encrypts an
// approver's piece to the request's one-time key.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_envelope/error.hpp"

namespace pelu_envelope::p256_encryption {

inline constexpr std::size_t kEphemeralKeySize = 65;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kOverhead = kEphemeralKeySize + kNonceSize + 16;  // 93

// HKDF-SHA256 info of the wrap key.
inline constexpr std::string_view kKeyInfo = "pelu/v3-dkg-encryption/v1";

// The AES key of one ciphertext: HKDF-SHA256 with salt = the domain context,
// IKM = the 32-byte ECDH shared secret (an x coordinate), info kKeyInfo.
crypto::SecretArray<32> derive_key(const crypto::SecretArray<32>& shared_secret,
                                   crypto::ByteView domain_context);

// Encrypts `plaintext` to `recipient`, given in any SEC1 form of a P-256
// point (compressed 33, uncompressed 65, or the 33-byte compact form 0x05 ‖
// x). Draws from `rng` the ephemeral scalar, then the nonce, and only then
// refuses an empty domain context; the draw order is part of the format's
// reproducibility under a scripted source.
Result<crypto::Bytes> encrypt(crypto::ByteView recipient, crypto::ByteView plaintext,
                              crypto::ByteView domain_context, crypto::RandomSource& rng);

// Opens a v3 ciphertext with the recipient's secret key. The domain context
// is checked before the length, the length before the ephemeral key.
Result<crypto::SecretBytes> decrypt(crypto::ByteView ciphertext,
                                    const crypto::p256::PrivateKey& recipient,
                                    crypto::ByteView domain_context);

}  // namespace pelu_envelope::p256_encryption
