// The FROST ciphersuite secp256k1-SHA256-TR: RFC 9591's FROST(secp256k1,
// SHA-256) with its own context string, the BIP-340 challenge in place of
// H2, and x-only (even-Y) keys and group commitments, so that the output is
// a BIP-340 signature.
#pragma once

#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/serialization.hpp"
#include "quorix_core/signature.hpp"
#include "quorix_core/traits.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_secp256k1_tr {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;
using quorix_core::Error;
using quorix_core::error::Result;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;
using quorix_core::signature::Signature;
using quorix_core::verifying_key::VerifyingKey;

struct Secp256K1ScalarField {
    using Scalar = crypto::secp256k1::Scalar;

    static Scalar zero() noexcept { return Scalar::zero(); }
    static Scalar one() noexcept { return Scalar::one(); }
    // FieldError InvalidZeroScalar for zero.
    static Result<Scalar> invert(const Scalar& s);
    // 32 bytes big-endian.
    static crypto::ByteArray<32> serialize(const Scalar& s) noexcept;
    // The same bytes reversed; used only to order identifiers.
    static crypto::ByteArray<32> little_endian_serialize(const Scalar& s) noexcept;
    // FieldError MalformedScalar unless 32 bytes below n.
    static Result<Scalar> deserialize(crypto::ByteView bytes) noexcept;
};

struct Secp256K1Group {
    using Field = Secp256K1ScalarField;
    using Element = crypto::secp256k1::Point;

    static Point identity() noexcept { return Point::identity(); }
    static const Point& generator() noexcept { return Point::generator(); }
    // 33 bytes compressed; GroupError InvalidIdentityElement for the identity.
    static Result<crypto::ByteArray<33>> serialize(const Point& p) noexcept;
    // 0x02, 0x03 or 0x05 (read as 0x02) and a curve x; else GroupError MalformedElement.
    static Result<Point> deserialize(crypto::ByteView bytes) noexcept;
};

// What pre_verify hands to verification: the key and R made even-Y.
struct PreVerified {
    crypto::ByteView message;
    Signature signature;
    VerifyingKey verifying_key;
};

struct Secp256K1Sha256TR {
    using Group = Secp256K1Group;
    using Field = Secp256K1ScalarField;

    static constexpr std::string_view ID = quorix_core::serialization::kContextString;

    // Hash to field with label "rho" (binding factors).
    static Scalar H1(crypto::ByteView m);
    // The BIP-340 challenge hash ("BIP0340/challenge" tagged), reduced mod n.
    static Scalar H2(crypto::ByteView m);
    // Hash to field with label "nonce" (signing nonces).
    static Scalar H3(crypto::ByteView m);
    // SHA-256(context ‖ "msg" ‖ m).
    static crypto::ByteArray<32> H4(crypto::ByteView m);
    // SHA-256(context ‖ "com" ‖ m).
    static crypto::ByteArray<32> H5(crypto::ByteView m);
    // Hash to field with label "id" (identifier of an auth key).
    static Scalar HID(crypto::ByteView m);
    // Hash to field with label "dkg" (proof-of-knowledge challenge).
    static Scalar HDKG(crypto::ByteView m);

    // H2(x(R) ‖ x(P) ‖ message).
    static Scalar challenge(const Point& R, const VerifyingKey& key, crypto::ByteView message);

    // A uniformly random non-zero k with R = k·G of even y (k is negated
    // together with R when needed).
    static std::pair<Scalar, Point> generate_nonce(crypto::RandomSource& rng);

    // z = d′ + e′·ρ + λ·s·c, with the nonces negated when R has odd y. λ is the
    // coefficient the caller passes (Birkhoff or Lagrange).
    static Scalar compute_signature_share(const Point& group_commitment, const Scalar& hiding_nonce,
                                          const Scalar& binding_nonce, const Scalar& binding_factor,
                                          const Scalar& lambda, const KeyPackage& key_package,
                                          const Scalar& challenge);

    // The key and R replaced by their negations when their y is odd.
    static PreVerified pre_verify(crypto::ByteView message, const Signature& signature,
                                  const VerifyingKey& key);

    // Before aggregation: the public key package made even-Y (the signing
    // package and the shares need no change).
    static PublicKeyPackage pre_aggregate(const PublicKeyPackage& public_key_package);
    // After key generation: both packages made even-Y by the parity of the
    // group key, so every key package belongs to an x-only group key.
    static std::pair<KeyPackage, PublicKeyPackage> post_dkg(KeyPackage&& key_package,
                                                            PublicKeyPackage&& public_key_package);

    // 64 bytes: x(R) then z; GroupError InvalidIdentityElement for an identity R.
    static Result<crypto::ByteArray<64>> serialize_signature(const Signature& signature);
    // MalformedSignature unless 64 bytes; R lifted with even y (GroupError),
    // z canonical (FieldError).
    static Result<Signature> deserialize_signature(crypto::ByteView bytes);

    // BIP-340 verification against the even-Y form of the key: success or
    // InvalidSignature.
    static Result<void> verify_signature(crypto::ByteView message, const Signature& signature,
                                         const VerifyingKey& key);
};

static_assert(quorix_core::traits::Ciphersuite<Secp256K1Sha256TR>);

}  // namespace quorix_secp256k1_tr
