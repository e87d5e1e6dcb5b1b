// Authorizer openings. A capsule's limbs are encrypted to
//   Y = a_R*R + sum_j a_j*K_j,
// so D_k - (a_R*x_R + sum_j a_j*k_j)*E_k = m_k*G. A holder of a piece s of a
// gate's private key answers with a partial: the images P_k = s*E_k of the
// capsule's 11 masks, its weight W = s*G and a batch DLEQ proof that one s
// stands behind all of them, bound to the capsule, its opening binding, the
// gate and the context. The recipient checks the partials, requires the
// weights for each gate to add up to that gate, and removes the access
// masks a_j*sum(P_k) and its own mask a_R*x_R*E_k to find each m_k*G, whose
// logarithm below 2^24 it recovers in constant time.
//
// Partial bytes (879): "ve-capsule.partial.v1", version 0x01, the gate (33),
// the weight (33), the 11 limb images (33 each), the 12 announcements (33
// each), the response z (32, below n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::opening {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

inline constexpr std::string_view kPartialMagic = "ve-capsule.partial.v1";
inline constexpr std::uint8_t kPartialVersion = 0x01;
inline constexpr std::size_t kPartialPoints = 2 + 11 + 12;
inline constexpr std::size_t kPartialSize = kPartialMagic.size() + 1 + kPartialPoints * 33 + 32;
inline constexpr std::string_view kDleqDomain = "ve-capsule.contribute-dleq.v1";
inline constexpr std::size_t kMaxPartials = 64;

// The public side of a capsule that openings refer to.
struct CapsuleView {
    std::span<const elgamal::LimbCiphertext> ciphertexts;
    const Point& commitment;
    const composite::OpeningBinding& binding;
    crypto::ByteView domain;
    crypto::ByteView context_binding;
};

struct Partial {
    std::vector<Point> limb_images;  // P_k = s*E_k, k = 0..10
    dleq::BatchDleqProof proof;      // 12 announcements and z
    Point gate;                      // the gate this partial answers for
    Point weight;                    // W = s*G

    // The 879 bytes; DegenerateInput "partial has a non-canonical segment
    // count" unless there are 11 images and 12 announcements.
    error::Result<crypto::Bytes> to_canonical_bytes() const;

    // Reads exactly the 879-byte form. PointDecode, in this order: "partial:
    // bad magic", "partial: truncated header", "partial: unsupported
    // version", "partial: truncated point" (each of the 25 points; the point
    // codec's own errors pass through, and 33 zero bytes are the identity),
    // "partial: truncated response", "partial: non-canonical response (z >=
    // n)", "partial: trailing bytes", "partial: non-canonical encoding".
    static error::Result<Partial> from_canonical_bytes(crypto::ByteView bytes);

    // In this order: DegenerateInput "gate is not in the capsule's
    // access-key set"; Verification "partial segment-count mismatch";
    // DegenerateInput "DLEQ statement has no bases", "DLEQ base is the
    // identity"; the DLEQ proof's own Verification errors.
    error::Result<void> verify(const CapsuleView& capsule) const;

    bool operator==(const Partial&) const = default;
};

// The DLEQ bases: G, then the masks E_0..E_10.
std::vector<Point> dleq_bases(std::span<const elgamal::LimbCiphertext> ciphertexts);

// Framed, in order: "ve-capsule.contribute-binding.v1", the core digest of
// the commitment and ciphertexts, Y, the gate-list digest, the gate, the
// context domain and the context binding (190 bytes plus the last two).
crypto::Bytes contribution_binding(const CapsuleView& capsule, const Point& gate);

// The partial of the holder of s for `gate`: DegenerateInput "gate is not in
// the capsule's access-key set", "DLEQ statement has no bases", "DLEQ base
// is the identity". s is not checked against the gate: a holder of a piece
// of the gate's key contributes a weight that is only part of it. Draws the
// DLEQ nonce's 32 random bytes; constant-time in s and the nonce.
error::Result<Partial> contribute(const CapsuleView& capsule, const Point& gate, const Scalar& s,
                                  crypto::RandomSource& rng);

// Verification "duplicate authorizer image for one access gate" when two
// partials share a gate and a weight.
error::Result<void> reject_duplicate_gate_images(std::span<const Partial* const> partials);

// The access masks M_k = sum over the verified partials of a_j*P_k:
// identical copies are kept once, partials that fail `verify` are dropped
// without an error, then reject_duplicate_gate_images; for each gate the
// weights of its partials must add up to it (Verification "access gate not
// qualifying: Σ W ≠ Y_access"); a partial whose gate has no coefficient
// gives "partial gate weight missing".
error::Result<std::vector<Point>> verified_access_masks(const CapsuleView& capsule,
                                                        std::span<const Partial> partials);

// The limbs from masks that hold the whole of each a*Y-part: d_k with
// d_k*G = D_k - masks_k below 2^24, recomposed; x*G must be the commitment.
// Verification "opening failed" otherwise. Constant-time in the masks, the
// limbs and x; the limbs (and a rejected x) are wiped.
error::Result<Scalar> open_core_with_masks(const CapsuleView& capsule,
                                           std::span<const Point> masks);

// Adds the recipient's masks (a_R*x_R)*E_k to the access masks and opens.
error::Result<Scalar> open_core_with_access_masks(const CapsuleView& capsule,
                                                  const Scalar& recipient_secret,
                                                  std::span<const Point> access_masks);

// In this order: DegenerateInput "too many authorizer partials for one
// opening" (more than 64, before anything is checked); Verification "proof
// segment-count mismatch" (not 11 ciphertexts); verified_access_masks; the
// opening. A capsule without gates opens from the recipient's key alone.
error::Result<Scalar> unseal(const CapsuleView& capsule, const Scalar& recipient_secret,
                             std::span<const Partial> partials);

}  // namespace ve_capsule::opening
