// Distributed key generation of the group's FROST key: the two-round Pedersen
// generation with proofs of knowledge, in three steps per participant, flat
// (Shamir shares) or ranked (a member of rank r receives the r-th derivative
// of every dealer's polynomial at its identifier).
//
//   part1 → broadcast the round-1 package → part2 (one round-2 package per
//   recipient) → part3 (the member's key package and the group's public key
//   package, made even-Y).
//
// The steps hash (the proof-of-knowledge challenge), so they live with the
// ciphersuite; they keep the FROST layer's namespace. Maps are ordered by
// identifier and visited in that order, so among several bad entries the
// lowest identifier decides the error.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "crypto/random.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/keys/dkg.hpp"
#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_core/keys/dkg/round2.hpp"
#include "quorix_core/signature.hpp"

namespace quorix_core::keys::dkg {

using Round1Packages = std::map<Identifier, round1::Package>;
using Round2Packages = std::map<Identifier, round2::Package>;

template <class Secret, class Public>
using StepResult = error::Result<std::pair<Secret, Public>>;

// A fresh polynomial with a random non-zero constant term, its commitment and
// the proof of knowledge of that term. InvalidMinSigners (min < 2),
// InvalidMaxSigners (max < 2), InvalidMinSigners (min > max).
StepResult<round1::SecretPackage, round1::Package> part1(const Identifier& identifier,
                                                         std::uint16_t max_signers,
                                                         std::uint16_t min_signers,
                                                         crypto::RandomSource& rng);

// Checks the others' packages (own identifier among them: IncorrectPackage;
// not max − 1 of them: IncorrectNumberOfPackages; a commitment not of
// min_signers points: IncorrectNumberOfCommitments; a bad proof:
// InvalidProofOfKnowledge naming the sender) and evaluates the secret
// polynomial for each. The round-1 secret package is consumed and wiped.
StepResult<round2::SecretPackage, Round2Packages> part2(round1::SecretPackage secret_package,
                                                        const Round1Packages& round1_packages);
// The same with each recipient's share the derivative of its rank. The ranks
// are validated first (validate_hierarchical_ranks); a member without a rank
// gives UnknownIdentifier.
StepResult<round2::SecretPackage, Round2Packages> part2_hierarchical(
    round1::SecretPackage secret_package, const Round1Packages& round1_packages,
    const Ranks& ranks);

// Checks each received share against its dealer's commitment
// (InvalidSecretShare naming the dealer) and sums them into the member's
// signing share; builds both packages and makes the group key even-Y.
StepResult<KeyPackage, PublicKeyPackage> part3(const round2::SecretPackage& secret_package,
                                               const Round1Packages& round1_packages,
                                               const Round2Packages& round2_packages);
StepResult<KeyPackage, PublicKeyPackage> part3_hierarchical(
    const round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, const Ranks& ranks);

// Schnorr proof (R, z) of the constant coefficient a_0 under the challenge
// HDKG(identifier ‖ φ_0 ‖ R), φ_0 the commitment's first point.
// MissingCommitment for an empty commitment; GroupError when φ_0 or R is the
// identity.
error::Result<signature::Signature> compute_proof_of_knowledge(const Identifier& identifier,
                                                               std::span<const Scalar> coefficients,
                                                               std::span<const Point> commitment,
                                                               crypto::RandomSource& rng);
// Accepts only when R = z·G − c·φ_0; else InvalidProofOfKnowledge naming
// the identifier.
error::Result<void> verify_proof_of_knowledge(const Identifier& identifier,
                                              std::span<const Point> commitment,
                                              const signature::Signature& proof);

}  // namespace quorix_core::keys::dkg

// The taproot ciphersuite's entry points: the same functions, unchanged (the
// even-Y step is already inside part3).
namespace quorix_secp256k1_tr::keys::dkg {

namespace core_dkg = quorix_core::keys::dkg;

inline auto part2(quorix_core::keys::dkg::round1::SecretPackage secret_package,
                  const core_dkg::Round1Packages& round1_packages) {
    return core_dkg::part2(std::move(secret_package), round1_packages);
}
inline auto part2_hierarchical(quorix_core::keys::dkg::round1::SecretPackage secret_package,
                               const core_dkg::Round1Packages& round1_packages,
                               const core_dkg::Ranks& ranks) {
    return core_dkg::part2_hierarchical(std::move(secret_package), round1_packages, ranks);
}
inline auto part3(const quorix_core::keys::dkg::round2::SecretPackage& secret_package,
                  const core_dkg::Round1Packages& round1_packages,
                  const core_dkg::Round2Packages& round2_packages) {
    return core_dkg::part3(secret_package, round1_packages, round2_packages);
}
inline auto part3_hierarchical(const quorix_core::keys::dkg::round2::SecretPackage& secret_package,
                               const core_dkg::Round1Packages& round1_packages,
                               const core_dkg::Round2Packages& round2_packages,
                               const core_dkg::Ranks& ranks) {
    return core_dkg::part3_hierarchical(secret_package, round1_packages, round2_packages, ranks);
}

}  // namespace quorix_secp256k1_tr::keys::dkg
