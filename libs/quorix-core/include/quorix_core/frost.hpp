// Free functions of the FROST layer.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/signing_package.hpp"

namespace quorix_core {

// The Lagrange coefficient of x_i over the set at x (at zero when x is
// absent). IncorrectNumberOfIdentifiers for an empty set, UnknownIdentifier
// when x_i is not in it, DuplicatedIdentifier when the denominator vanishes.
error::Result<crypto::secp256k1::Scalar> compute_lagrange_coefficient(
    const std::set<identifier::Identifier>& x_set, const std::optional<identifier::Identifier>& x,
    const identifier::Identifier& x_i);

// Identifier → binding factor ρ_i, one per signer of a signing package.
using BindingFactorList = std::map<identifier::Identifier, crypto::secp256k1::Scalar>;
// Identifier → the coefficient that multiplies the signer's share (Birkhoff
// for a ranked group, Lagrange for a flat one).
using CoefficientMap = std::map<identifier::Identifier, crypto::secp256k1::Scalar>;

// R = Σ D_i + Σ ρ_i·E_i over the package's signers in identifier order.
// IdentityCommitment when a signer's D or E is the identity, UnknownIdentifier
// when its binding factor is missing. Variable time: every input is public.
error::Result<crypto::secp256k1::Point> compute_group_commitment(
    const SigningPackage& signing_package, const BindingFactorList& binding_factors);

}  // namespace quorix_core
