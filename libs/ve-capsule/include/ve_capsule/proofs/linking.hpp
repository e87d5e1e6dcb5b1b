// The linking sigma proof: the limbs inside the ElGamal limb ciphertexts are
// the limbs that the limb commitments hold, and they recompose to the value
// behind the capsule commitment C = x*G. Per limb k, with witnesses m_k (the
// limb value), r_k (the ElGamal mask) and b_k (the Pedersen blinding):
//   E leg    z_beta*G                 = T_E + e*E_k
//   D leg    z_alpha*G + z_beta*Y     = T_D + e*D_k
//   Com leg  z_alpha*G + z_gamma*H    = T_Com + e*Com_k
// and once for all limbs the C leg  sum_k (w_k z_alpha_k)*G = T_C + e*C.
// The nonces are bound to the whole statement and to the witness, and e is
// the sigma challenge shared with the carry proof.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/scalars.hpp"

namespace ve_capsule::linking {

// The linking proof frames its nonce fields with the same routine.
using dleq::absorb_nonce_field;

struct LinkingCommitment {
    std::vector<crypto::secp256k1::Point> mask_announcements;        // T_E,k = t_beta,k*G
    std::vector<crypto::secp256k1::Point> data_announcements;        // t_alpha,k*G + t_beta,k*Y
    std::vector<crypto::secp256k1::Point> commitment_announcements;  // t_alpha,k*G + t_gamma,k*H
    crypto::secp256k1::Point sum_announcement;                       // (sum_k w_k t_alpha,k)*G
};

struct LinkingResponses {
    std::vector<crypto::secp256k1::Scalar> z_alpha;
    std::vector<crypto::secp256k1::Scalar> z_beta;
    std::vector<crypto::secp256k1::Scalar> z_gamma;
};

// The prover's six secret lists: the nonces, then the witnesses they answer
// for. Wiped when dropped; consumed by respond.
class LinkingProverState {
public:
    LinkingProverState(SecretScalars alpha_nonces, SecretScalars beta_nonces,
                       SecretScalars gamma_nonces, SecretScalars limb_values,
                       SecretScalars mask_scalars, SecretScalars blindings);

    // z = t + e*w per limb and leg (each nonce list with its witness list);
    // the state is wiped.
    LinkingResponses respond(const crypto::secp256k1::Scalar& e) &&;

private:
    SecretScalars alpha_nonces_, beta_nonces_, gamma_nonces_;
    SecretScalars limb_values_, mask_scalars_, blindings_;
};

struct LinkingCommit {
    LinkingProverState state;
    LinkingCommitment commitment;
};

// SHA-256 over the framed fields "ve-capsule.linking-sigma.nonce.v1", the
// binding, the seed, the leg label, the index (4 bytes big-endian), the
// witness (32 bytes) and a one-byte counter, reduced modulo n; a zero result
// is retried with the counter raised (256 zeros in a row stop the process:
// "linking nonce derivation exhausted 256 nonzero retries").
crypto::secp256k1::Scalar statement_bound_nonce(const crypto::ByteArray<32>& seed,
                                                std::string_view label, std::uint32_t index,
                                                const crypto::secp256k1::Scalar& witness,
                                                crypto::ByteView binding);

// Takes the three witness lists (limb values, masks, blindings; 11 each,
// else DegenerateInput "linking sigma: witness count != L"), draws a 32-byte
// seed and derives the nonces alpha/beta/gamma per limb from it, the
// statement binding and the witness. The seed is wiped.
error::Result<LinkingCommit> linking_commit_owned(
    SecretScalars limb_values, SecretScalars mask_scalars, SecretScalars blindings,
    const crypto::secp256k1::Point& y, crypto::ByteView binding, crypto::RandomSource& rng);

// Verification, stopping at the first failure: "linking sigma: shape
// mismatch" (any list not 11 long, before any group operation), then limb by
// limb "linking sigma: E_k leg failed", "linking sigma: D_k leg failed",
// "linking sigma: Com_k leg failed", and last "linking sigma: C leg failed".
error::Result<void> linking_verify(std::span<const elgamal::LimbCiphertext> ciphertexts,
                                   std::span<const crypto::secp256k1::Point> limb_commitments,
                                   const crypto::secp256k1::Point& c,
                                   const crypto::secp256k1::Point& y,
                                   const LinkingCommitment& commitment,
                                   const LinkingResponses& responses,
                                   const crypto::secp256k1::Scalar& e);

// The weights append_weighted_linking_terms takes: three per limb and one
// for the C leg.
inline constexpr std::size_t kLinkingEquations = 3 * limbs::kLimbCount + 1;

// The same equations for a batched check: every leg (announcement subtracted)
// weighted by its own weight (kLinkingEquations of them) and appended to
// `out`, whose sum is then the identity when every leg holds. False, with
// nothing appended, on a shape linking_verify refuses; the caller then runs
// linking_verify for the error.
bool append_weighted_linking_terms(std::span<const elgamal::LimbCiphertext> ciphertexts,
                                   std::span<const crypto::secp256k1::Point> limb_commitments,
                                   const crypto::secp256k1::Point& c,
                                   const crypto::secp256k1::Point& y,
                                   const LinkingCommitment& commitment,
                                   const LinkingResponses& responses,
                                   const crypto::secp256k1::Scalar& e,
                                   std::span<const crypto::secp256k1::Scalar> weights,
                                   msm::PublicTerms& out);

}  // namespace ve_capsule::linking
