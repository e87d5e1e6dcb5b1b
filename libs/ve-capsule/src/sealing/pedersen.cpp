/*
 * Commits to v under the blinding b as the point v*G + b*H and keeps v and b beside it, so a
 * Commitment still holds the opening that its point hides.
 */
#include "ve_capsule/sealing/pedersen.hpp"

#include "crypto/declassify.hpp"
#include "ve_capsule/generators.hpp"

namespace ve_capsule::pedersen {

namespace sp = crypto::secp256k1;

sp::Point Commitment::point_of(const sp::Scalar& v, const sp::Scalar& b) {
    sp::Point p = sp::mul_base_add(v, generators::h(), b);
    // A commitment is published; it hides its opening.
    crypto::declassify(&p, sizeof p);
    return p;
}

Commitment Commitment::with_blinding(const sp::Scalar& v, const sp::Scalar& b) {
    return Commitment{v, b, point_of(v, b)};
}

}  // namespace ve_capsule::pedersen
