/*
 * Computes one signer's Lagrange coefficient over a set of identifiers, gathering both products
 * first so that a single inversion is enough.
 */
#include "quorix_core/frost.hpp"

namespace quorix_core {

error::Result<crypto::secp256k1::Scalar> compute_lagrange_coefficient(
    const std::set<identifier::Identifier>& x_set, const std::optional<identifier::Identifier>& x,
    const identifier::Identifier& x_i) {
    using crypto::secp256k1::Scalar;
    if (x_set.empty()) return error::fail(Error::Kind::IncorrectNumberOfIdentifiers);
    Scalar num = Scalar::one();
    Scalar den = Scalar::one();
    bool seen = false;
    const Scalar& xi = x_i.to_scalar();
    for (const auto& id : x_set) {
        const Scalar& xj = id.to_scalar();
        if (id == x_i) {
            seen = true;
            continue;
        }
        // Without x the point is zero and both differences are negated, which leaves each quotient
        // unchanged. For the set {1, 2, 3} and x_i = 1: num 6, den 2, coefficient 3.
        if (x) {
            num *= x->to_scalar() - xj;
            den *= xi - xj;
        } else {
            num *= xj;
            den *= xj - xi;
        }
    }
    if (!seen) return error::fail(Error::Kind::UnknownIdentifier);
    if (den.is_zero()) return error::fail(Error::Kind::DuplicatedIdentifier);
    // Identifiers are public, and so is the coefficient.
    return num * den.inverse_var();
}

}  // namespace quorix_core
