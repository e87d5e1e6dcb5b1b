// Exponential ElGamal of one limb: E = r*G (the mask point) and
// D = m*G + r*Y for the limb value m, a non-zero mask scalar r and the
// encryption key Y. In bytes a limb ciphertext is E then D, 33 bytes each.
#pragma once

#include <cstdint>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::elgamal {

struct LimbCiphertext {
    crypto::secp256k1::Point e;  // r*G
    crypto::secp256k1::Point d;  // m*G + r*Y

    // Encrypts the limb value m to Y. DegenerateInput: "recovery public key is
    // the identity (sk=0)" (before anything is drawn), "ElGamal mask nonce
    // generation exhausted" (256 zero draws). Returns the ciphertext and the
    // mask r, which the caller keeps as a witness (the Scalar wipes itself).
    static error::Result<std::pair<LimbCiphertext, crypto::secp256k1::Scalar>> encrypt(
        std::uint32_t m, const crypto::secp256k1::Point& y, crypto::RandomSource& rng);

    bool operator==(const LimbCiphertext& o) const noexcept { return e == o.e && d == o.d; }
};

inline constexpr std::size_t kLimbCiphertextSize = 66;

// Appends E then D, each through codec::encode_point.
void encode_limb(const LimbCiphertext& ct, crypto::Bytes& out);

}  // namespace ve_capsule::elgamal
