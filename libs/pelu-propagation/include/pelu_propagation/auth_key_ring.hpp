// The parent roster's auth keys as a ring that checks one member's ECDSA
// P-256 signature. Every attestation of a certified edge, and every CertEq
// signature of a founding, is checked through a ring built afresh for that
// check; it holds public keys only.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_types/error.hpp"

namespace pelu_propagation::auth_key_ring {

using AuthKey = crypto::ByteArray<33>;

// The lowercase hex digits of the first four bytes (two per byte the input
// has when it is shorter): the short name of a key in every message of the
// certified-edge checks.
std::string hex_prefix(crypto::ByteView bytes);

class AuthKeyRing {
public:
    // Each input is a SEC1 encoding of a P-256 key (0x02/0x03 compressed,
    // 0x04 uncompressed, or the compact 0x05 form); it is stored under its
    // 33-byte compressed form. An encoding that names no key, or a second
    // encoding of a point already in the ring, refuses the whole list. An
    // empty list gives an empty ring.
    static pelu_types::error::Result<AuthKeyRing> create(std::vector<crypto::Bytes> keys);
    static pelu_types::error::Result<AuthKeyRing> create(std::span<const AuthKey> keys);

    // Success when `key` (looked up byte for byte, so only the compressed
    // form is ever found) is in the ring and `signature` is the canonical
    // low-S DER of its signature over SHA-256(message). Every failure gives
    // the same authentication error, whatever its cause.
    pelu_types::error::Result<void> verify_signature(crypto::ByteView key, crypto::ByteView message,
                                                     crypto::ByteView signature) const;

    // Normalized key → verifying key, ascending bytewise.
    const std::map<AuthKey, crypto::p256::PublicKey>& keys() const noexcept { return keys_; }

private:
    AuthKeyRing() = default;
    std::map<AuthKey, crypto::p256::PublicKey> keys_;
};

}  // namespace pelu_propagation::auth_key_ring
