// Ranked FROST signing under a BIP-341 (TapTweak) output key. Three points
// differ from plain taproot FROST: each signer's share is weighted by a
// caller-given coefficient (Birkhoff or Lagrange); the signer list, the
// coefficients and the tweak signers are hashed into every binding factor;
// and the tweak is added only to the tweak signers' shares, which gives the
// tweaked key's signature when their coefficients sum to one.
#pragma once

#include <optional>
#include <set>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/round2.hpp"
#include "quorix_core/signature.hpp"
#include "quorix_core/signing_package.hpp"

namespace quorix_secp256k1_tr {

using Identifier = quorix_core::identifier::Identifier;
using TweakSigners = std::set<Identifier>;
using quorix_core::CoefficientMap;
using quorix_core::SigningPackage;

struct CoefficientBindingContext {
    crypto::Bytes bytes;
    // The effective tweak signers: those given, or every signer.
    TweakSigners tweak_signers;
};

// "pelu-frost-coeff-binding-v1" ‖ u16 N ‖ (id ‖ coefficient) per signer ‖
// u16 |T| ‖ id per tweak signer, everything in identifier order (31 + 64·N +
// 32·|T| bytes). UnknownIdentifier when the coefficient map's size differs
// from the signer count, or a signer or tweak signer has no coefficient.
quorix_core::error::Result<CoefficientBindingContext> encode_coefficient_binding_context(
    const SigningPackage& signing_package, const CoefficientMap& coefficients,
    const std::optional<TweakSigners>& tweak_signers);

// t = TaggedHash("TapTweak", x(P) ‖ merkle root) as a scalar. A hash at or
// above n is refused, as BIP-341 refuses it, rather than reduced: a reduced
// tweak would give signatures under a key that no taproot verifier derives.
// MalformedVerifyingKey for that refusal and for P the identity (no x-only
// key); nothing else in signing gives that error.
quorix_core::error::Result<crypto::secp256k1::Scalar> tweak(
    const crypto::secp256k1::Point& p, std::optional<crypto::ByteView> merkle_root);

namespace detail {
// The refusal rule of tweak() on the raw digest, exposed for tests.
quorix_core::error::Result<crypto::secp256k1::Scalar> tweak_from_digest(
    const crypto::ByteArray<32>& digest);
}  // namespace detail

namespace round2 {

// Signer i's share under the tweaked key Y' = even(Y) + t·G. Every signer and
// the aggregator must pass the same package, coefficients, tweak signers and
// Merkle root.
quorix_core::error::Result<quorix_core::round2::SignatureShare> sign(
    const SigningPackage& signing_package, const quorix_core::round1::SigningNonces& signer_nonces,
    const quorix_core::keys::KeyPackage& key_package, std::optional<crypto::ByteView> merkle_root,
    const CoefficientMap& coefficients, const std::optional<TweakSigners>& tweak_signers);

}  // namespace round2

// The BIP-340 signature under x(Y'), or the error naming the first signer
// whose share is wrong.
quorix_core::error::Result<quorix_core::signature::Signature> aggregate(
    const SigningPackage& signing_package,
    const quorix_core::round2::SignatureShares& signature_shares,
    const quorix_core::keys::PublicKeyPackage& public_key_package,
    std::optional<crypto::ByteView> merkle_root, const CoefficientMap& coefficients,
    const std::optional<TweakSigners>& tweak_signers);

}  // namespace quorix_secp256k1_tr
