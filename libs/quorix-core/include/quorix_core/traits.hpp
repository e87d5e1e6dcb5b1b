// The static interfaces that a ciphersuite provides to the FROST layer. Only
// one ciphersuite exists in this system; these concepts state what the FROST
// code may call on it, with no run-time dispatch.
#pragma once

#include <concepts>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/signature.hpp"
#include "quorix_core/verifying_key.hpp"

namespace quorix_core::traits {

using Scalar = crypto::secp256k1::Scalar;
using Point = crypto::secp256k1::Point;

// Only the shapes of the calls are checked here: same_as wants the exact return type, so a
// deserialize that gives a bare Scalar instead of a Result does not satisfy the concept. Reading
// and inverting can fail, hence their Result.
template <class F>
concept Field = requires(const Scalar& s, crypto::ByteView b) {
    { F::serialize(s) } -> std::same_as<crypto::ByteArray<32>>;
    { F::little_endian_serialize(s) } -> std::same_as<crypto::ByteArray<32>>;
    { F::deserialize(b) } -> std::same_as<error::Result<Scalar>>;
    { F::invert(s) } -> std::same_as<error::Result<Scalar>>;
};

// The nested G::Field is checked first, so a group cannot satisfy this without its scalar field.
// Writing a point is fallible as well as reading one, since the identity has no 33-byte form.
template <class G>
concept Group = Field<typename G::Field> && requires(const Point& p, crypto::ByteView b) {
    { G::serialize(p) } -> std::same_as<error::Result<crypto::ByteArray<33>>>;
    { G::deserialize(b) } -> std::same_as<error::Result<Point>>;
};

// H4 and H5 give 32-byte digests while the other hashes give scalars. The view m stands in for
// whatever bytes a call takes, so deserialize_signature(m) asks for a function on encoded
// signature bytes, not on a message.
template <class C>
concept Ciphersuite = Group<typename C::Group> &&
    requires(crypto::ByteView m, const Point& R, const verifying_key::VerifyingKey& key,
             const signature::Signature& sig, crypto::RandomSource& rng) {
    { C::ID } -> std::convertible_to<std::string_view>;
    { C::H1(m) } -> std::same_as<Scalar>;
    { C::H2(m) } -> std::same_as<Scalar>;
    { C::H3(m) } -> std::same_as<Scalar>;
    { C::H4(m) } -> std::same_as<crypto::ByteArray<32>>;
    { C::H5(m) } -> std::same_as<crypto::ByteArray<32>>;
    { C::HID(m) } -> std::same_as<Scalar>;
    { C::HDKG(m) } -> std::same_as<Scalar>;
    { C::challenge(R, key, m) } -> std::same_as<Scalar>;
    { C::generate_nonce(rng) } -> std::same_as<std::pair<Scalar, Point>>;
    { C::serialize_signature(sig) } -> std::same_as<error::Result<crypto::ByteArray<64>>>;
    { C::deserialize_signature(m) } -> std::same_as<error::Result<signature::Signature>>;
    { C::verify_signature(m, sig, key) } -> std::same_as<error::Result<void>>;
};

}  // namespace quorix_core::traits
