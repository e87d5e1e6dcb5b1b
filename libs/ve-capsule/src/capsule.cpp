/*
 * Converts keys and the capsule header between bytes and checked values. A public key read from
 * bytes is a curve point other than the identity, and a private key read from bytes is a scalar
 * from 1 to n - 1. The header is written as magic, version byte and 33-byte commitment, and the
 * decoder reads it in that order, stopping at the first error.
 */
#include "ve_capsule/capsule.hpp"

#include <algorithm>

#include "crypto/cursor.hpp"
#include "crypto/declassify.hpp"
#include "ve_capsule/msm.hpp"

namespace ve_capsule::capsule {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

error::Result<PublicKey> PublicKey::from_canonical_bytes(crypto::ByteView bytes) {
    auto p = codec::decode_point(bytes);
    if (!p) return std::unexpected(p.error());
    // The codec accepts 33 zero bytes as the identity, so it has to be refused here: with Y the
    // identity, an ElGamal term m*G + r*Y would be plain m*G.
    if (p->is_identity()) return error::degenerate("public key is the identity");
    return PublicKey(*p);
}

codec::EncodedPoint PublicKey::to_canonical_bytes() const noexcept {
    return codec::encode_point(point_);
}

error::Result<PrivateKey> PrivateKey::from_secret(crypto::ByteView bytes) {
    // Must come before the copy, which writes as many bytes as the input holds into a 32-byte
    // array.
    if (bytes.size() != 32) return error::degenerate("private key must be 32 bytes");
    crypto::SecretArray<32> copy;
    std::copy(bytes.begin(), bytes.end(), copy.array().begin());
    // Scalar::from_bytes declassifies only whether the value is in range,
    // which the caller is told openly.
    auto x = Scalar::from_bytes(copy.array());
    if (!x) return error::degenerate("private key is not a canonical scalar");
    // Zero gets its own error, and only the yes-or-no outcome is declassified, since the branch
    // shows it anyway.
    if (crypto::declassified(x->is_zero())) return error::degenerate("private key is zero");
    return PrivateKey(*x);
}

crypto::SecretArray<32> PrivateKey::to_secret_bytes() const {
    crypto::ByteArray<32> b = x_.to_bytes();
    crypto::SecretArray<32> out(b);
    // The plain array still holds the secret after being copied into out, so it is wiped before
    // returning.
    crypto::wipe(b);
    return out;
}

PublicKey PrivateKey::public_key() const {
    Point p = msm::generator_mul(x_);
    // The public key is public by design.
    crypto::declassify(&p, sizeof p);
    return PublicKey(p);
}

crypto::Bytes encode_capsule_prefix(const Point& commitment) {
    crypto::ByteWriter w(kCapsulePrefixSize);
    w.bytes(crypto::view(kCapsuleMagic)).u8(kCapsuleVersion).bytes(codec::encode_point(commitment));
    return std::move(w).take();
}

error::Result<CapsulePrefix> decode_capsule_prefix(crypto::ByteView bytes) {
    crypto::ByteReader r(bytes);
    auto magic = r.take(kCapsuleMagic.size());
    // Input shorter than the magic also ends here, so the truncation errors below start at the
    // version byte.
    if (!magic || !std::ranges::equal(*magic, crypto::view(kCapsuleMagic)))
        return error::point_decode("capsule: bad magic");
    auto version = r.u8();
    if (!version) return error::point_decode("capsule: truncated header");
    if (*version != kCapsuleVersion) return error::point_decode("capsule: unsupported version");
    auto commitment_bytes = r.take(33);
    if (!commitment_bytes) return error::point_decode("capsule: truncated commitment");
    auto commitment = codec::decode_point(*commitment_bytes);
    if (!commitment) return std::unexpected(commitment.error());
    // Bytes after the commitment are handed back unparsed and may be empty; their length is not
    // checked here.
    return CapsulePrefix{*commitment, r.rest()};
}

}  // namespace ve_capsule::capsule
