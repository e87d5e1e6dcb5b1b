/*
 * Holds the group arithmetic behind the two signing rounds. Nonces are turned into commitments,
 * the commitments are encoded for all signers, and they are combined with the binding factors into
 * one group commitment. A single signer's share can be checked against its own part of that
 * commitment. Identity points are refused both when encoding and when combining.
 */
#include <vector>

#include "crypto/declassify.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/round2.hpp"
#include "quorix_core/scalar_mul.hpp"
#include "quorix_core/serialization.hpp"

namespace quorix_core {

namespace round1 {

SigningNonces SigningNonces::create(const Scalar& hiding, const Scalar& binding) {
    const Point d = crypto::secp256k1::mul_base(hiding);
    const Point e = crypto::secp256k1::mul_base(binding);
    // The commitments are public: every signer sends them in round one.
    crypto::declassify(d);
    crypto::declassify(e);
    return SigningNonces(hiding, binding, SigningCommitments::create(d, e));
}

error::Result<crypto::Bytes> encode_group_commitments(const CommitmentsMap& commitments) {
    // The commitments are public: all of them come to affine form through
    // one variable-time inversion.
    std::vector<Point> points;
    points.reserve(2 * commitments.size());
    for (const auto& [id, c] : commitments) {
        points.push_back(c.hiding());
        points.push_back(c.binding());
    }
    std::vector<crypto::secp256k1::AffinePoint> affine(points.size());
    Point::batch_to_affine(points, affine);
    crypto::Bytes out;
    // Each entry takes 98 bytes: 32 for the identifier and 33 for each of the two points.
    out.reserve(commitments.size() * 98);
    // The index pairs points with signers, so both loops must walk the map in the same order,
    // hiding before binding.
    std::size_t i = 0;
    for (const auto& [id, c] : commitments) {
        auto hiding = affine[i++].to_compressed();
        auto binding = affine[i++].to_compressed();
        if (!hiding || !binding)
            return error::fail(error::Error::group(error::GroupError::InvalidIdentityElement));
        crypto::append(out, id.serialize());
        crypto::append(out, *hiding);
        crypto::append(out, *binding);
    }
    return out;
}

}  // namespace round1

namespace round2 {

error::Result<SignatureShare> SignatureShare::deserialize(crypto::ByteView bytes) {
    auto s = serialization::deserialize_scalar(bytes);
    if (!s) return error::fail(s.error());
    return SignatureShare(*s);
}

// The challenge product is negated so that one combined multiplication does the subtraction.
error::Result<void> SignatureShare::verify(const identifier::Identifier& identifier,
                                           const Point& commitment_share,
                                           const Point& verifying_share, const Scalar& coefficient,
                                           const Scalar& challenge) const {
    // z_i·G − (c·c_i)·Y_i must equal R_i; all of it is public.
    const Point lhs = crypto::secp256k1::mul_base_add_var(share_, verifying_share,
                                                          (challenge * coefficient).negate());
    if (!(lhs == commitment_share)) {
        // The error carries the identifier, so the caller learns which signer's share did not fit.
        return error::fail(Error::invalid_signature_share({identifier}));
    }
    return {};
}

}  // namespace round2

// Computes the sum of D_i + rho_i·E_i. With hiding points 1G and 3G, binding points 2G and 4G and
// factors 5 and 6, the result is 4G + 10G + 24G = 38G.
error::Result<crypto::secp256k1::Point> compute_group_commitment(
    const SigningPackage& signing_package, const BindingFactorList& binding_factors) {
    using crypto::secp256k1::Point;
    using crypto::secp256k1::Scalar;
    Point hiding_sum;
    std::vector<Scalar> factors;
    std::vector<Point> bindings;
    factors.reserve(signing_package.signing_commitments().size());
    bindings.reserve(signing_package.signing_commitments().size());
    for (const auto& [id, c] : signing_package.signing_commitments()) {
        // An identity commitment would let a signer cancel out the others'
        // contributions to R.
        if (c.binding().is_identity() || c.hiding().is_identity()) {
            return error::fail(Error::Kind::IdentityCommitment);
        }
        auto rho = binding_factors.find(id);
        // A signer without a binding factor is an error; skipping it would give a different R.
        if (rho == binding_factors.end()) return error::fail(Error::Kind::UnknownIdentifier);
        hiding_sum += c.hiding();
        // Factor and point go in together, since the multiplication matches them by index.
        factors.push_back(rho->second);
        bindings.push_back(c.binding());
    }
    return hiding_sum +
           scalar_mul::VartimeMultiscalarMul::vartime_multiscalar_mul(factors, bindings);
}

}  // namespace quorix_core
