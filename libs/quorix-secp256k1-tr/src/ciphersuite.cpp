/*
 * Supplies the secp256k1 and BIP-340 rules that the key generation and signing code is built on:
 * labelled hashes, encodings, the Schnorr challenge, the share equation and final verification.
 * BIP-340 keys and nonce points carry only an x coordinate, so much of the code settles the sign
 * of y: a point with odd y is negated, and the secret behind it has to be negated with it. Key
 * generation ends in post_dkg, signing goes through challenge and compute_signature_share, and
 * aggregation through pre_aggregate and verify_signature. No state is kept between calls.
 */
#include "quorix_secp256k1_tr/ciphersuite.hpp"

#include <algorithm>
#include <string>

#include "crypto/declassify.hpp"
#include "quorix_secp256k1_tr/hash.hpp"
#include "quorix_secp256k1_tr/keys.hpp"

namespace quorix_secp256k1_tr {

namespace {

// The domain-separation tag of a hash-to-field label: the context string
// directly followed by the label.
crypto::Bytes dst(std::string_view label) {
    crypto::Bytes out(Secp256K1Sha256TR::ID.begin(), Secp256K1Sha256TR::ID.end());
    out.insert(out.end(), label.begin(), label.end());
    return out;
}

// The label becomes part of the domain-separation tag, so equal input under "rho", "nonce", "id"
// or "dkg" is hashed as different data.
Scalar hash_to_field_with_label(std::string_view label, crypto::ByteView m) {
    return hash_to_scalar(dst(label), m);
}

crypto::ByteArray<32> hash_with_label(std::string_view label, crypto::ByteView m) {
    return hash_to_array(crypto::view(Secp256K1Sha256TR::ID), crypto::view(label), m);
}

// The parity of a public point's y: keys and nonce commitments, never a
// secret point.
std::uint64_t odd_y(const Point& p) noexcept {
    // The result is 0 or 1 because it is passed on as the flag of conditional_negate and
    // Point::select.
    return p.has_even_y_var() ? 0 : 1;
}

}  // namespace

Result<Scalar> Secp256K1ScalarField::invert(const Scalar& s) {
    // Zero has no inverse modulo the group order, so it is reported as an error before inverse()
    // is reached.
    if (s.is_zero())
        return quorix_core::error::fail(
            Error::field(quorix_core::error::FieldError::InvalidZeroScalar));
    return s.inverse();
}

crypto::ByteArray<32> Secp256K1ScalarField::serialize(const Scalar& s) noexcept {
    return quorix_core::serialization::serialize_scalar(s);
}

crypto::ByteArray<32> Secp256K1ScalarField::little_endian_serialize(const Scalar& s) noexcept {
    auto b = s.to_bytes();
    std::reverse(b.begin(), b.end());
    return b;
}

Result<Scalar> Secp256K1ScalarField::deserialize(crypto::ByteView bytes) noexcept {
    return quorix_core::serialization::deserialize_scalar(bytes);
}

Result<crypto::ByteArray<33>> Secp256K1Group::serialize(const Point& p) noexcept {
    return quorix_core::serialization::serialize_element(p);
}

Result<Point> Secp256K1Group::deserialize(crypto::ByteView bytes) noexcept {
    return quorix_core::serialization::deserialize_element(bytes);
}

Scalar Secp256K1Sha256TR::H1(crypto::ByteView m) {
    return hash_to_field_with_label("rho", m);
}

Scalar Secp256K1Sha256TR::H2(crypto::ByteView m) {
    // This hash uses the BIP-340 tag instead of the suite's context string. An ordinary BIP-340
    // verifier computes the same challenge, and any other tag would make finished signatures fail
    // there.
    auto state = tagged_hash(crypto::view("BIP0340/challenge"));
    state.update(m);
    return hasher_to_scalar(std::move(state));
}

Scalar Secp256K1Sha256TR::H3(crypto::ByteView m) {
    return hash_to_field_with_label("nonce", m);
}

crypto::ByteArray<32> Secp256K1Sha256TR::H4(crypto::ByteView m) {
    return hash_with_label("msg", m);
}

crypto::ByteArray<32> Secp256K1Sha256TR::H5(crypto::ByteView m) {
    return hash_with_label("com", m);
}

Scalar Secp256K1Sha256TR::HID(crypto::ByteView m) {
    return hash_to_field_with_label("id", m);
}

Scalar Secp256K1Sha256TR::HDKG(crypto::ByteView m) {
    return hash_to_field_with_label("dkg", m);
}

Scalar Secp256K1Sha256TR::challenge(const Point& R, const VerifyingKey& key,
                                    crypto::ByteView message) {
    crypto::Bytes input;
    // The two x-only coordinates take 32 bytes each, hence 64. The parity of R and of the key is
    // not hashed, so a point and its negation give the same challenge.
    input.reserve(64 + message.size());
    crypto::append(input, R.x_only_var());
    crypto::append(input, key.element().x_only_var());
    crypto::append(input, message);
    return H2(input);
}

std::pair<Scalar, Point> Secp256K1Sha256TR::generate_nonce(crypto::RandomSource& rng) {
    for (;;) {
        auto bytes = rng.array<32>();
        auto k = Scalar::from_bytes(bytes);
        // The raw bytes are wiped before the check below, so a rejected draw is cleared as well.
        crypto::wipe(bytes);
        // A zero draw is drawn again in plain sight (from_bytes already
        // declassifies whether the bytes were below n).
        if (!k || crypto::declassified(k->is_zero())) continue;
        // R is public: it is sent as the first half of the proof.
        Point R = crypto::declassified(crypto::secp256k1::mul_base(*k));
        // k and R change sign together, which keeps R = k·G while giving R an even y. If k = 5 led
        // to an odd y, the pair returned would be n − 5 and −(5·G).
        const std::uint64_t odd = odd_y(R);
        k->conditional_negate(odd);
        R = Point::select(R, R.negate(), odd);
        return {*k, R};
    }
}

Scalar Secp256K1Sha256TR::compute_signature_share(
    const Point& group_commitment, const Scalar& hiding_nonce, const Scalar& binding_nonce,
    const Scalar& binding_factor, const Scalar& lambda, const KeyPackage& key_package,
    const Scalar& challenge) {
    // Computes z_i = ±(d + e·rho) + lambda·s_i·c. The minus sign applies when the group commitment
    // has odd y, because verifiers use the even point −R. Negating both nonces negates their
    // weighted sum, and only local copies change. The signing share is used as it stands, so the
    // key package must already be in even-Y form.
    const std::uint64_t odd = odd_y(group_commitment);
    Scalar d = hiding_nonce;
    Scalar e = binding_nonce;
    d.conditional_negate(odd);
    e.conditional_negate(odd);
    return d + e * binding_factor + lambda * key_package.signing_share() * challenge;
}

PreVerified Secp256K1Sha256TR::pre_verify(crypto::ByteView message, const Signature& signature,
                                          const VerifyingKey& key) {
    // Replaces R and the key by their even-y forms, the points a verifier would rebuild from x
    // alone. z stays as it is, so it must have been made for those even points.
    const Point& P = key.element();
    const Point& R = signature.R();
    return PreVerified{message, Signature(Point::select(R, R.negate(), odd_y(R)), signature.z()),
                       VerifyingKey(Point::select(P, P.negate(), odd_y(P)))};
}

PublicKeyPackage Secp256K1Sha256TR::pre_aggregate(const PublicKeyPackage& public_key_package) {
    // Works on a copy, so the caller's package keeps its original parity.
    return keys::into_even_y(PublicKeyPackage(public_key_package));
}

std::pair<KeyPackage, PublicKeyPackage> Secp256K1Sha256TR::post_dkg(
    KeyPackage&& key_package, PublicKeyPackage&& public_key_package) {
    // Both by the same parity (the group key's), so the two stay consistent.
    const bool even = public_key_package.verifying_key().element().has_even_y_var();
    // The parity was read above because the moves here give up the package that holds the
    // verifying key.
    return {keys::into_even_y(std::move(key_package), even),
            keys::into_even_y(std::move(public_key_package), even)};
}

Result<crypto::ByteArray<64>> Secp256K1Sha256TR::serialize_signature(const Signature& signature) {
    return signature.serialize();
}

Result<Signature> Secp256K1Sha256TR::deserialize_signature(crypto::ByteView bytes) {
    return Signature::deserialize(bytes);
}

Result<void> Secp256K1Sha256TR::verify_signature(crypto::ByteView message,
                                                 const Signature& signature,
                                                 const VerifyingKey& key) {
    const auto invalid = quorix_core::error::fail(Error::Kind::InvalidSignature);
    // No BIP-340 key or nonce point is the identity; with an identity key the
    // equation below would hold for z·G = R, which anyone can produce.
    if (key.element().is_identity() || signature.R().is_identity()) return invalid;
    // Both points are lifted first because the group commitment handed in by the aggregator may
    // still have odd y. The challenge is unaffected by this, but the equation below is not.
    const auto even = pre_verify(message, signature, key);
    const Point& P = even.verifying_key.element();
    const Point& R = even.signature.R();
    const Scalar c = challenge(R, even.verifying_key, message);
    // z·G − c·P − R must be the identity (the cofactor is 1).
    const Point lhs = crypto::secp256k1::mul_base_add_var(even.signature.z(), P, c.negate());
    if (!(lhs - R).is_identity()) return invalid;
    return {};
}

}  // namespace quorix_secp256k1_tr
