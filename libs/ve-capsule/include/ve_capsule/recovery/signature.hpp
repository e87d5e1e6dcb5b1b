// The cores of capsule pieces, and the signature value that gated compact
// recovery payloads carry.
#pragma once

#include <span>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::signature {

using CoreDigest = crypto::ByteArray<32>;

// SHA-256 of the commitment's 33-byte encoding followed by every ciphertext
// as E then D (33 + 66 per ciphertext bytes, no lengths or labels).
CoreDigest core_digest(std::span<const elgamal::LimbCiphertext> ciphertexts,
                       const crypto::secp256k1::Point& commitment);

// Verification "case contains duplicate piece cores" when two digests are
// equal; an empty list and a list of one pass.
error::Result<void> reject_duplicate_cores(std::span<const CoreDigest> cores);

// A signature value; its one form is a 64-byte Schnorr signature.
class Signature {
public:
    static Signature schnorr(const crypto::ByteArray<64>& bytes) { return Signature(bytes); }
    const crypto::ByteArray<64>& bytes() const noexcept { return bytes_; }
    bool operator==(const Signature&) const = default;

private:
    explicit Signature(const crypto::ByteArray<64>& bytes) : bytes_(bytes) {}
    crypto::ByteArray<64> bytes_;
};

}  // namespace ve_capsule::signature
