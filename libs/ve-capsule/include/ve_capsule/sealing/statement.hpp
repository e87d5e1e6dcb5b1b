// The statement transcript of one sealed core: a running SHA-256 that binds
// the protocol label and profile, the group order, the context, X = x*G, the
// encryption key Y, the generators and every public value of the statement.
// The range proof draws its challenges from it, and the one challenge of
// the carry and linking sigma proofs is drawn from it afterwards.
#pragma once

#include <array>
#include <span>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/carry.hpp"
#include "ve_capsule/sealing/context.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/sealing/nonce_binding.hpp"
#include "ve_capsule/sealing/proof.hpp"
#include "ve_capsule/proofs/range_circuit.hpp"

namespace ve_capsule::assembly {

inline constexpr std::string_view kProtocolLabel = "ve-capsule.ec-segve.secp256k1.v1";

// The context's binding bytes once its limits hold. DegenerateInput, in this
// order: "context domain is empty", "context domain is too large" (over 256
// bytes), "context binding_bytes failed", "context binding is too large"
// (over 65,536 bytes).
error::Result<crypto::Bytes> checked_binding_bytes(const context::Context& context);

// checked_binding_bytes, then statement_transcript_with_binding.
error::Result<crypto::Sha256> statement_transcript(const StatementView& statement,
                                                   const context::Context& context);

// Never fails: the label, the version byte 1, the profile (256, 24, 11, 16,
// 6 as 2-byte fields), n, the domain and binding bytes, X, Y, H, the frozen
// generators' digest, the 11 limb weights, then each list of the statement
// as a bare 4-byte count followed by its framed points. Unfinalised.
crypto::Sha256 statement_transcript_with_binding(const StatementView& statement,
                                                 crypto::ByteView domain, crypto::ByteView binding);

// The 32 value commitments of the range proof: the limb commitments, the
// complement commitments, then the carry commitments, stopping at 32 (slots
// left over stay the identity).
range_circuit::ValueCommitments range_statement(
    std::span<const crypto::secp256k1::Point> limb_commitments,
    std::span<const crypto::secp256k1::Point> complement_commitments,
    std::span<const crypto::secp256k1::Point> carry_commitments);

// Continues the transcript the range proof advanced with the carry
// announcements, then the linking announcements (T_E, T_D and T_Com each
// as a count and framed points, then T_C framed), finalises it and derives
// c under the label "sigma.x". The carry and linking proofs share c.
crypto::secp256k1::Scalar sigma_challenge(crypto::Sha256& running,
                                          const carry::CarryCommitment& carry,
                                          const linking::LinkingCommitment& linking);

// carry_verify over the limb and complement commitments, then, only if it
// held, linking_verify over the ciphertexts, the limb commitments, X and Y;
// the first error is returned. Both sets of equations are first checked
// together as one weighted sum (weights hashed from c and the responses);
// only when that sum is not the identity do the two run one by one, to name
// the failure.
// The weighted carry and linking equations of that batched check, appended
// to `out` (which may already hold the terms of other equations of the same
// proof, bound by c: they then take weight 1). False, with nothing appended,
// on a shape the one-by-one checks refuse.
bool append_sigma_batch_terms(const Proof& proof, const crypto::secp256k1::Point& x,
                              const crypto::secp256k1::Point& y, const crypto::secp256k1::Scalar& c,
                              msm::PublicTerms& out);

error::Result<void> verify_sigma_algebra(const Proof& proof, const crypto::secp256k1::Point& x,
                                         const crypto::secp256k1::Point& y,
                                         const crypto::secp256k1::Scalar& c);

}  // namespace ve_capsule::assembly
