/*
 * Encrypts one limb m under y as E = r*G and D = m*G + r*y; the holder of sk gets m*G back as D -
 * sk*E and still has to search for m, which needs m to be small.
 */
#include "ve_capsule/sealing/elgamal.hpp"

#include "crypto/declassify.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/draw.hpp"

namespace ve_capsule::elgamal {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

error::Result<std::pair<LimbCiphertext, Scalar>> LimbCiphertext::encrypt(
    std::uint32_t m, const Point& y, crypto::RandomSource& rng) {
    // With y the identity, r*y vanishes and D would be m*G in the open.
    if (y.is_identity()) return error::degenerate("recovery public key is the identity (sk=0)");
    auto r = draw::nonzero_scalar(rng);
    if (!r) return error::degenerate("ElGamal mask nonce generation exhausted");
    Scalar value = Scalar::from_u64(m);
    LimbCiphertext ct{sp::mul_base(*r), sp::mul_base_add(value, y, *r)};
    // The ciphertext is the public output.
    crypto::declassify(&ct, sizeof ct);
    // r is returned as well, and unlike ct it stays secret.
    return std::pair{ct, *r};
}

void encode_limb(const LimbCiphertext& ct, crypto::Bytes& out) {
    const auto e = codec::encode_point(ct.e);
    const auto d = codec::encode_point(ct.d);
    out.insert(out.end(), e.begin(), e.end());
    out.insert(out.end(), d.begin(), d.end());
}

}  // namespace ve_capsule::elgamal
