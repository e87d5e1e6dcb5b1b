// The proof of one sealed core and its byte form: a fixed-shape record of
// 5,363 bytes with no counts and no tags. Points are 33 bytes (the capsule
// codec: compressed SEC1, the identity as 33 zero bytes), scalars 32 bytes
// big-endian below n, in this order:
//
//   offset  component                                    count
//        0  limb ciphertexts, each E then D              11 pairs
//      726  limb commitments C_0..C_10                   11 points
//     1089  complement commitments                       11 points
//     1452  range proof A, B, C, D                        4 points
//     1584  norm proof X points                           6 points
//     1782  norm proof R points                           6 points
//     1980  norm proof final l                            1 scalar
//     2012  norm proof final n                            4 scalars
//     2140  carry commitments K_0..K_9                   10 points
//     2470  carry residual announcements T_0..T_10       11 points
//     2833  carry responses z_0..z_10                    11 scalars
//     3185  linking E-leg announcements                  11 points
//     3548  linking D-leg announcements                  11 points
//     3911  linking Com-leg announcements                11 points
//     4274  linking C-leg announcement                    1 point
//     4307  linking responses alpha (limb values)        11 scalars
//     4659  linking responses beta (ElGamal masks)       11 scalars
//     5011  linking responses gamma (blindings)          11 scalars
#pragma once

#include <cstddef>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/cursor.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"

namespace ve_capsule::assembly {

inline constexpr std::size_t kProofSize = 5363;
inline constexpr std::size_t kNormRounds = 6;
inline constexpr std::size_t kNormFinalL = 1;
inline constexpr std::size_t kNormFinalN = 4;

// In memory the lists are vectors, so a proof of another shape can be held
// (and is refused by the verifiers); the byte form has the one shape above.
struct Proof {
    std::vector<elgamal::LimbCiphertext> ciphertexts;              // 11
    std::vector<crypto::secp256k1::Point> limb_commitments;        // 11
    std::vector<crypto::secp256k1::Point> complement_commitments;  // 11
    range_circuit::RangeProof range_proof;
    carry::CarryCommitment carry_commitment;  // 10 carry commitments, 11 announcements
    std::vector<crypto::secp256k1::Scalar> carry_responses;  // 11
    linking::LinkingCommitment linking_commitment;           // 11, 11, 11 and 1 points
    linking::LinkingResponses linking_responses;             // 11, 11 and 11 scalars

    // The components in the order above, each list in index order. A proof
    // of the fixed shape gives exactly 5,363 bytes.
    crypto::Bytes to_canonical_bytes() const;

    // Reads the fixed shape; the input must be consumed exactly. Errors, the
    // first one ending the read: DegenerateInput "ElGamal mask E is the
    // identity" (as soon as such an E is read); PointDecode "proof bytes
    // truncated", "non-canonical scalar (>= n)", "trailing bytes after
    // proof", and the point codec's own errors, which pass through. Every
    // other point may be the identity here; verification refuses it where
    // it must.
    static error::Result<Proof> from_canonical_bytes(crypto::ByteView bytes);
};

// The cursor of the proof reader.
class Reader {
public:
    explicit Reader(crypto::ByteView bytes) noexcept : in_(bytes) {}

    // The next 33 bytes through the point codec, or "proof bytes truncated".
    error::Result<crypto::secp256k1::Point> point();
    // The next 32 bytes as a scalar below n: "proof bytes truncated",
    // "non-canonical scalar (>= n)".
    error::Result<crypto::secp256k1::Scalar> scalar();

    std::size_t position() const noexcept { return in_.position(); }
    bool at_end() const noexcept { return in_.at_end(); }

private:
    crypto::ByteReader in_;
};

}  // namespace ve_capsule::assembly
