// The statement binding of the linking proof's nonces: every public value
// of a sealed core (profile, context, statement, carry announcement and the
// finished range proof) framed into one byte string, so that a nonce can
// only repeat when everything it answers for repeats. Sealing side only.
//
// The core's statement and range proof are taken as views of their parts,
// so the binding does not depend on how those records are held.
#pragma once

#include <array>
#include <span>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/sealing/elgamal.hpp"

namespace ve_capsule::assembly {

// The statement of one core: X, Y, the limb ciphertexts, the limb and
// complement commitments and the carry commitments K_0..K_9.
struct StatementView {
    const crypto::secp256k1::Point& x;
    const crypto::secp256k1::Point& y;
    std::span<const elgamal::LimbCiphertext> ciphertexts;
    std::span<const crypto::secp256k1::Point> limb_commitments;
    std::span<const crypto::secp256k1::Point> complement_commitments;
    std::span<const crypto::secp256k1::Point> carry_points;
};

// The range proof: its four single points A, B, C, D in field order, then
// its lists (the norm argument's X and R points, final l and final n).
struct RangeProofView {
    std::array<crypto::secp256k1::Point, 4> points;
    std::span<const crypto::secp256k1::Point> first_points;
    std::span<const crypto::secp256k1::Point> second_points;
    std::span<const crypto::secp256k1::Scalar> first_scalars;
    std::span<const crypto::secp256k1::Scalar> second_scalars;
};

// Framed, in order: "ve-capsule.linking-sigma.nonce-binding.v1", 0x01, the
// profile (256, 24, 11, 16, 6 as 2-byte integers), n, the domain, the
// binding bytes, X, Y, H, the generator digest, the limb weights, the
// ciphertexts (E then D each), the limb, complement and carry commitments,
// the carry announcements, the range proof's four points, then its lists.
// A counted list is the framed 4-byte count followed by its items framed.
crypto::Bytes linking_nonce_binding(const StatementView& statement, crypto::ByteView domain,
                                    crypto::ByteView binding,
                                    std::span<const crypto::secp256k1::Point> carry_announcements,
                                    const RangeProofView& range_proof);

}  // namespace ve_capsule::assembly
