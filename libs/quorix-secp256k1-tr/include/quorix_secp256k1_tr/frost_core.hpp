// The FROST layer's signing steps that hash: nonces, binding factors, the
// signature share, aggregation and cheater detection. They keep the FROST
// layer's names (quorix_core::…) but live with the ciphersuite, since they
// call its hashes and quorix-core can't depend on it.
#pragma once

#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/round2.hpp"
#include "quorix_core/signature.hpp"
#include "quorix_core/signing_package.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_core::round1 {

// One nonce: H3(32 fresh random bytes ‖ signing share). Mixing in the share
// keeps the nonce unpredictable even if the random source is weak.
class Nonce {
  public:
    using Scalar = crypto::secp256k1::Scalar;
    static Nonce create(const Scalar& signing_share, crypto::RandomSource& rng);
    const Scalar& to_scalar() const noexcept { return value_; }

  private:
    explicit Nonce(const Scalar& v) noexcept : value_(v) {}
    Scalar value_;
};

// The hiding nonce d is drawn first, then the binding nonce e. Returns the
// secret nonces (kept until round 2, used once) and their public commitments.
std::pair<SigningNonces, SigningCommitments> commit(const crypto::secp256k1::Scalar& signing_share,
                                                    crypto::RandomSource& rng);

}  // namespace quorix_core::round1

namespace quorix_core {

// ρ_i = H1(Y ‖ H4(message) ‖ H5(commitment list) ‖ extra prefix ‖ id_i) for
// every signer. GroupError when Y or a commitment is the identity.
error::Result<BindingFactorList> compute_binding_factor_list(
    const SigningPackage& signing_package, const verifying_key::VerifyingKey& verifying_key,
    crypto::ByteView additional_prefix);

// Finds the first signer (in identifier order) whose share fails
// z_i·G = R_i + c·c_i·Y_i and names it in InvalidSignatureShare; with no
// failing share, InvalidSignature. A signer missing from the verifying
// shares, coefficients, binding factors or commitments: UnknownIdentifier.
// Always an error.
Error detect_cheater_with_coefficients(const crypto::secp256k1::Point& group_commitment,
                                       const keys::PublicKeyPackage& public_key_package,
                                       const SigningPackage& signing_package,
                                       const round2::SignatureShares& signature_shares,
                                       const BindingFactorList& binding_factors,
                                       const CoefficientMap& coefficients);

// Sums the shares into (R, z) and returns it when it verifies as BIP-340
// under the (even-Y) group key; otherwise the error of cheater detection.
error::Result<signature::Signature> aggregate_with_coefficients(
    const SigningPackage& signing_package, const round2::SignatureShares& signature_shares,
    const keys::PublicKeyPackage& public_key_package, const CoefficientMap& coefficients,
    crypto::ByteView additional_prefix);

}  // namespace quorix_core

namespace quorix_core::round2 {

// z_i = d + e·ρ_i + c_i·s_i·c for the key package as given (made even-Y
// first), with the nonces negated when R has odd y.
error::Result<SignatureShare> sign_with_coefficient(const SigningPackage& signing_package,
                                                    const round1::SigningNonces& signer_nonces,
                                                    const keys::KeyPackage& key_package,
                                                    const crypto::secp256k1::Scalar& coefficient,
                                                    crypto::ByteView additional_prefix);

}  // namespace quorix_core::round2
