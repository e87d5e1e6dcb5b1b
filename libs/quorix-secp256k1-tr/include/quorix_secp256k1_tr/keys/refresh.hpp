// Share refresh: a key generation whose dealers all share a polynomial with a
// zero constant term. Each member adds what it receives to its old share, so
// every share and verifying share changes while the group secret and the
// verifying key stay exactly the same. The ranked variant hands a member of
// rank r the r-th derivative, as in ranked key generation, and must be given
// the ranks the old shares were made with.
//
// The zero constant term is never committed: a refresh commitment holds the
// min_signers − 1 points a_1·G … a_{t−1}·G, and every receiver puts the
// identity back in front before using one.
#pragma once

#include <cstdint>

#include "crypto/random.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"

namespace quorix_core::keys::refresh {

using dkg::Ranks;
using dkg::Round1Packages;
using dkg::Round2Packages;
using dkg::StepResult;

// A zero-constant polynomial, its refresh commitment and a proof of
// knowledge over a_1·G (z = k, since the constant term is zero; no refresh
// step checks it). The count checks of part1.
StepResult<dkg::round1::SecretPackage, dkg::round1::Package> refresh_dkg_part1(
    const Identifier& identifier, std::uint16_t max_signers, std::uint16_t min_signers,
    crypto::RandomSource& rng);

// Own identifier among the packages: IncorrectPackage; not max − 1 of them:
// IncorrectNumberOfPackages; a refresh commitment not of min_signers − 1
// points: IncorrectNumberOfCommitments. Consumes and wipes the secret package.
StepResult<dkg::round2::SecretPackage, Round2Packages> refresh_dkg_part2(
    dkg::round1::SecretPackage secret_package, const Round1Packages& round1_packages);
StepResult<dkg::round2::SecretPackage, Round2Packages> refresh_dkg_part2_hierarchical(
    dkg::round1::SecretPackage secret_package, const Round1Packages& round1_packages,
    const Ranks& ranks);

// The new key package and public key package, with the old verifying key
// unchanged. The old key package is consumed; its signing share is wiped on
// every path. A bad share gives InvalidSecretShare without a culprit (flat)
// or naming its dealer (ranked).
StepResult<KeyPackage, PublicKeyPackage> refresh_dkg_shares(
    const dkg::round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, PublicKeyPackage old_public_key_package,
    KeyPackage old_key_package);
StepResult<KeyPackage, PublicKeyPackage> refresh_dkg_shares_hierarchical(
    const dkg::round2::SecretPackage& secret_package, const Round1Packages& round1_packages,
    const Round2Packages& round2_packages, PublicKeyPackage old_public_key_package,
    KeyPackage old_key_package, const Ranks& ranks);

}  // namespace quorix_core::keys::refresh

// The taproot ciphersuite's entry points: the same functions, unchanged
// (a refresh has no even-Y step).
namespace quorix_secp256k1_tr::keys::refresh {

namespace core_refresh = quorix_core::keys::refresh;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;

inline auto refresh_dkg_part2(quorix_core::keys::dkg::round1::SecretPackage secret_package,
                              const core_refresh::Round1Packages& round1_packages) {
    return core_refresh::refresh_dkg_part2(std::move(secret_package), round1_packages);
}
inline auto refresh_dkg_part2_hierarchical(
    quorix_core::keys::dkg::round1::SecretPackage secret_package,
    const core_refresh::Round1Packages& round1_packages, const core_refresh::Ranks& ranks) {
    return core_refresh::refresh_dkg_part2_hierarchical(std::move(secret_package), round1_packages,
                                                        ranks);
}
inline auto refresh_dkg_shares(const quorix_core::keys::dkg::round2::SecretPackage& secret_package,
                               const core_refresh::Round1Packages& round1_packages,
                               const core_refresh::Round2Packages& round2_packages,
                               PublicKeyPackage old_public_key_package,
                               KeyPackage old_key_package) {
    return core_refresh::refresh_dkg_shares(secret_package, round1_packages, round2_packages,
                                            std::move(old_public_key_package),
                                            std::move(old_key_package));
}
inline auto refresh_dkg_shares_hierarchical(
    const quorix_core::keys::dkg::round2::SecretPackage& secret_package,
    const core_refresh::Round1Packages& round1_packages,
    const core_refresh::Round2Packages& round2_packages, PublicKeyPackage old_public_key_package,
    KeyPackage old_key_package, const core_refresh::Ranks& ranks) {
    return core_refresh::refresh_dkg_shares_hierarchical(
        secret_package, round1_packages, round2_packages, std::move(old_public_key_package),
        std::move(old_key_package), ranks);
}

}  // namespace quorix_secp256k1_tr::keys::refresh
