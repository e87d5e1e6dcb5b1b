/*
 * Turns keys and capsules into bytes and back, and wraps the composite sealing and opening
 * routines in typed calls. Keys are checked when they are built from bytes, so later code can rely
 * on a non-identity point or a nonzero scalar. A builder produces a Capsule, which is the
 * commitment and its proof. Capsule::verify turns that into a VerifiedCapsule, and partial
 * openings and unsealing are methods of that type, so they run on the data that verification
 * accepted.
 */
#include "ve_capsule/sealing/capsule.hpp"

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
    // The identity has a valid encoding, so decoding alone would let it through; it gets a
    // degenerate error, unlike malformed bytes, which keep the decoder's error.
    if (p->is_identity()) return error::degenerate("public key is the identity");
    return PublicKey(*p);
}

codec::EncodedPoint PublicKey::to_canonical_bytes() const noexcept {
    return codec::encode_point(point_);
}

error::Result<PrivateKey> PrivateKey::from_secret(crypto::ByteView bytes) {
    // The length is checked first because std::copy below writes into a fixed 32-byte array
    // without a bound of its own.
    if (bytes.size() != 32) return error::degenerate("private key must be 32 bytes");
    crypto::SecretArray<32> copy;
    std::copy(bytes.begin(), bytes.end(), copy.array().begin());
    // Scalar::from_bytes declassifies only whether the value is in range,
    // which the caller is told openly.
    auto x = Scalar::from_bytes(copy.array());
    if (!x) return error::degenerate("private key is not a canonical scalar");
    // With the range check above, this leaves 1 to n - 1 as the accepted values. Only the answer
    // to the zero test is made public, not the scalar.
    if (crypto::declassified(x->is_zero())) return error::degenerate("private key is zero");
    return PrivateKey(*x);
}

crypto::SecretArray<32> PrivateKey::to_secret_bytes() const {
    crypto::ByteArray<32> b = x_.to_bytes();
    crypto::SecretArray<32> out(b);
    // b is a plain array that does not clear itself, so the secret would stay on the stack without
    // this wipe.
    crypto::wipe(b);
    return out;
}

// For a scalar from 1 to n - 1 the product is never the identity, because the generator has prime
// order n. That keeps the rule from_canonical_bytes enforces.
PublicKey PrivateKey::public_key() const {
    Point p = msm::generator_mul(x_);
    // The public key is public by design.
    crypto::declassify(&p, sizeof p);
    return PublicKey(p);
}

crypto::Bytes encode_capsule_prefix(const Point& commitment) {
    crypto::ByteWriter w(kCapsulePrefixSize);
    // The layout is magic, one version byte, then the 33-byte point. decode_capsule_prefix reads
    // the fields in this order, so both must change together.
    w.bytes(crypto::view(kCapsuleMagic)).u8(kCapsuleVersion).bytes(codec::encode_point(commitment));
    return std::move(w).take();
}

error::Result<CapsulePrefix> decode_capsule_prefix(crypto::ByteView bytes) {
    crypto::ByteReader r(bytes);
    auto magic = r.take(kCapsuleMagic.size());
    // Input too short to hold the magic, empty input included, is reported as bad magic and not as
    // truncated.
    if (!magic || !std::ranges::equal(*magic, crypto::view(kCapsuleMagic)))
        return error::point_decode("capsule: bad magic");
    auto version = r.u8();
    if (!version) return error::point_decode("capsule: truncated header");
    if (*version != kCapsuleVersion) return error::point_decode("capsule: unsupported version");
    auto commitment_bytes = r.take(33);
    if (!commitment_bytes) return error::point_decode("capsule: truncated commitment");
    auto commitment = codec::decode_point(*commitment_bytes);
    if (!commitment) return std::unexpected(commitment.error());
    // Whatever follows the commitment is passed on undecoded, even when nothing is left; judging
    // it is up to the proof decoder.
    return CapsulePrefix{*commitment, r.rest()};
}

// ---- Capsules ------------------------------------------------------------------

namespace {

// Keeps the order of the keys and any duplicates.
std::vector<Point> points_of(std::span<const PublicKey> keys) {
    std::vector<Point> out;
    out.reserve(keys.size());
    for (const PublicKey& k : keys) out.push_back(k.point());
    return out;
}

}  // namespace

crypto::Bytes Capsule::to_canonical_bytes() const {
    crypto::Bytes out = encode_capsule_prefix(commitment);
    const crypto::Bytes p = proof.to_canonical_bytes();
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

error::Result<Capsule> Capsule::from_canonical_bytes(crypto::ByteView bytes) {
    auto prefix = decode_capsule_prefix(bytes);
    if (!prefix) return std::unexpected(prefix.error());
    auto proof = assembly::Proof::from_canonical_bytes(prefix->proof_bytes);
    if (!proof) return std::unexpected(proof.error());
    Capsule out{prefix->commitment, std::move(*proof)};
    // Encoding the result again and comparing it with the input leaves one accepted byte string
    // per capsule. One extra trailing byte, for example, makes the lengths differ and is refused
    // even if the proof decoder ignored it.
    if (!std::ranges::equal(out.to_canonical_bytes(), bytes))
        return error::point_decode("capsule: non-canonical encoding");
    return out;
}

error::Result<VerifiedCapsule> Capsule::verify(const PublicKey& expected,
                                               const PublicKey& recipient,
                                               std::span<const PublicKey> access_keys,
                                               const crypto::ByteArray<33>& binding) const {
    // A plain point comparison comes first, so a capsule for another key is turned away before the
    // costly proof check.
    if (!(commitment == expected.point()))
        return error::verification("capsule commitment does not match expected public key");
    if (access_keys.size() > composite::kMaxAccessKeys)
        return error::degenerate("too many access keys");
    // The domain is fixed to the one CapsuleBuilder<PasswordContext> seals with; the caller
    // supplies only the binding. The context is used for the check and then moved into the result,
    // so later openings work under the same domain and binding.
    context::OwnedContext context(crypto::view(PasswordContext::kDomain), binding);
    const std::vector<Point> keys = points_of(access_keys);
    auto opening =
        composite::verify_with_binding(proof, commitment, recipient.point(), keys, context);
    if (!opening) return std::unexpected(opening.error());
    return VerifiedCapsule(std::move(*opening), std::move(context), proof.ciphertexts, commitment);
}

// Partial checks, contributions and unsealing all go through this view, so they share one set of
// ciphertexts, commitment and context.
opening::CapsuleView VerifiedCapsule::view() const {
    return {ciphertexts_, commitment_, binding_, context_.domain(), context_.binding()};
}

error::Result<void> VerifiedCapsule::verify_partial(const opening::Partial& partial) const {
    return partial.verify(view());
}

// The contribution is made with the caller's secret but directed at the gate's key, which need not
// belong to the caller.
error::Result<opening::Partial> VerifiedCapsule::contribute_for_gate(
    const PrivateKey& secret, const PublicKey& gate, crypto::RandomSource& rng) const {
    return opening::contribute(view(), gate.point(), secret.scalar(), rng);
}

error::Result<Scalar> VerifiedCapsule::unseal(const PrivateKey& recipient_secret,
                                              std::span<const opening::Partial> partials) const {
    return opening::unseal(view(), recipient_secret.scalar(), partials);
}

// Callable only on an rvalue builder, which marks the builder as used up. secret_ and recipient_
// are dereferenced without a test, so both must be set before this runs.
template <class Ctx>
error::Result<Capsule> CapsuleBuilder<Ctx>::seal(crypto::RandomSource& rng) && {
    // The flag is tested before anything else, so a builder given too many keys fails here and
    // never seals to a shortened list.
    if (over_full_) return error::degenerate("too many access keys");
    if (crypto::ByteView(binding_).size() > context::kMaxBindingLen)
        return error::degenerate("context binding is too large");
    // The context keeps its own copy of the binding bytes for the seal.
    const context::OwnedContext context(crypto::view(Ctx::kDomain), crypto::ByteView(binding_));
    const std::vector<Point> keys = points_of(access_keys_);
    auto core = composite::seal(*secret_, recipient_->point(), keys, context, rng);
    if (!core) return std::unexpected(core.error());
    return Capsule{core->commitment, std::move(core->proof)};
}

// The body of seal lives in this source file, so other files can link only against the
// instantiations listed here. A new context type needs its own line, or its use fails at link
// time.
template class CapsuleBuilder<PasswordContext>;
template class CapsuleBuilder<ReconfigureShareContext>;
template class CapsuleBuilder<SplitPartialContext>;

}  // namespace ve_capsule::capsule
