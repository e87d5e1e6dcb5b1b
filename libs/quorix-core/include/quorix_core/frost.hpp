// Free functions of the FROST layer.
#pragma once

#include <optional>
#include <set>

#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core {

// The Lagrange coefficient of x_i over the set at x (at zero when x is
// absent). IncorrectNumberOfIdentifiers for an empty set, UnknownIdentifier
// when x_i is not in it, DuplicatedIdentifier when the denominator vanishes.
error::Result<crypto::secp256k1::Scalar> compute_lagrange_coefficient(
    const std::set<identifier::Identifier>& x_set, const std::optional<identifier::Identifier>& x,
    const identifier::Identifier& x_i);

}  // namespace quorix_core
