/*
 * Writes and reads the byte forms of key packages, public key packages, DKG round-one packages and
 * signing commitments. Each object starts with the shared header, followed by its fields in a
 * fixed order without tags, so a writer and its reader must change together. Writing fails when a
 * point is the identity, which has no encoding. Reading stops at the first bad field, and whatever
 * the cause, the caller sees a plain DeserializationError.
 */
#include "quorix_core/keys.hpp"

#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/serialization.hpp"

namespace quorix_core {

namespace {
using serialization::Reader;
using serialization::Writer;

std::unexpected<Error> serialization_error() {
    return error::fail(Error::Kind::SerializationError);
}
std::unexpected<Error> deserialization_error() {
    return error::fail(Error::Kind::DeserializationError);
}
}  // namespace

namespace keys {

KeyPackage KeyPackage::create(const Identifier& identifier, const Scalar& signing_share,
                              const Point& verifying_share, const VerifyingKey& verifying_key,
                              std::uint16_t min_signers) {
    return KeyPackage(identifier, signing_share, verifying_share, verifying_key, min_signers);
}

// Duplicates the signing share too, so afterwards two objects hold the secret.
KeyPackage KeyPackage::clone() const {
    return KeyPackage(identifier_, signing_share_, verifying_share_, verifying_key_, min_signers_);
}

error::Result<crypto::SecretBytes> KeyPackage::serialize() const {
    Writer w;
    w.header();
    w.identifier(identifier_);
    w.scalar(signing_share_);
    // The || fixes the order on the wire: verifying share first, then the group key. If either is
    // the identity, the partly filled writer is dropped.
    if (!w.element(verifying_share_) || !w.element(verifying_key_.element()))
        return serialization_error();
    w.varint(min_signers_);
    // The bytes contain the signing share, so they leave in a SecretBytes, unlike the public
    // objects below.
    return w.take_secret();
}

error::Result<KeyPackage> KeyPackage::deserialize(crypto::ByteView bytes) {
    Reader r(bytes);
    if (!r.header()) return deserialization_error();
    auto id = r.identifier();
    if (!id) return deserialization_error();
    auto share = r.scalar();  // wipes itself when dropped
    // Each read runs only if the one before it succeeded, and a failure passes an empty value down
    // the chain. The single test of min therefore covers all four fields, and the dereferences
    // after it are valid.
    auto verifying_share = share ? r.element() : std::nullopt;
    auto key = verifying_share ? r.element() : std::nullopt;
    auto min = key ? r.varint_u16() : std::nullopt;
    if (!min) return deserialization_error();
    return KeyPackage(*id, *share, *verifying_share, VerifyingKey(*key), *min);
}

PublicKeyPackage PublicKeyPackage::create(VerifyingShares verifying_shares,
                                          const VerifyingKey& verifying_key,
                                          std::optional<std::uint16_t> min_signers) {
    return PublicKeyPackage(std::move(verifying_shares), verifying_key, min_signers);
}

error::Result<crypto::Bytes> PublicKeyPackage::serialize() const {
    Writer w;
    w.header();
    w.varint(verifying_shares_.size());
    for (const auto& [id, share] : verifying_shares_) {
        w.identifier(id);
        if (!w.element(share)) return serialization_error();
    }
    if (!w.element(verifying_key_.element())) return serialization_error();
    // The threshold is an optional tail: when present it is a 0x01 byte and the count, and when
    // absent nothing is written, not even a zero byte.
    if (min_signers_) {
        w.byte(0x01);
        w.varint(*min_signers_);
    }
    return w.take_public();
}

error::Result<PublicKeyPackage> PublicKeyPackage::deserialize(crypto::ByteView bytes) {
    Reader r(bytes);
    if (!r.header()) return deserialization_error();
    auto count = r.varint_u64();
    if (!count) return deserialization_error();
    VerifyingShares shares;
    // The count comes from outside: nothing is reserved for it, and the loop
    // ends as soon as the input runs out.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto id = r.identifier();
        auto share = id ? r.element() : std::nullopt;
        if (!share) return deserialization_error();
        shares.insert_or_assign(*id, *share);
    }
    auto key = r.element();
    if (!key) return deserialization_error();
    std::optional<std::uint16_t> min;
    if (r.byte() == std::optional<std::uint8_t>(0x01)) min = r.varint_u16();
    return PublicKeyPackage(std::move(shares), VerifyingKey(*key), min);
}

namespace dkg::round1 {

// The commitment is preceded by its number of points, the proof by its length in bytes. That
// length is 64, which as a base-128 count is the single byte 0x40.
error::Result<crypto::Bytes> Package::serialize() const {
    Writer w;
    w.header();
    w.varint(commitment_.size());
    for (const auto& c : commitment_) {
        if (!w.element(c)) return serialization_error();
    }
    auto proof = proof_of_knowledge_.serialize();
    if (!proof) return serialization_error();
    w.varint(proof->size());
    w.bytes(*proof);
    return w.take_public();
}

error::Result<Package> Package::deserialize(crypto::ByteView bytes) {
    Reader r(bytes);
    if (!r.header()) return deserialization_error();
    auto count = r.varint_u64();
    if (!count) return deserialization_error();
    std::vector<Point> commitment;
    // Every round must consume a whole element, so a huge count fails once the input is used up,
    // and the vector grows only with points really read.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto c = r.element();
        if (!c) return deserialization_error();
        commitment.push_back(*c);
    }
    auto length = r.varint_u64();
    // The length is compared as a number, so a longer base-128 form of 64 passes as well. Any
    // other length is refused before the proof is touched.
    if (!length || *length != 64) return deserialization_error();
    auto proof_bytes = r.take(64);
    if (!proof_bytes) return deserialization_error();
    auto proof = signature::Signature::deserialize(*proof_bytes);
    if (!proof) return deserialization_error();
    return Package(std::move(commitment), *proof);
}

}  // namespace dkg::round1
}  // namespace keys

namespace round1 {

error::Result<crypto::Bytes> SigningCommitments::serialize() const {
    Writer w;
    w.header();
    // Hiding comes before binding. With the 5-byte header and two 33-byte points the result is 71
    // bytes; swapping the two here alone would make the reader exchange their roles unnoticed.
    if (!w.element(hiding_) || !w.element(binding_)) return serialization_error();
    return w.take_public();
}

error::Result<SigningCommitments> SigningCommitments::deserialize(crypto::ByteView bytes) {
    Reader r(bytes);
    if (!r.header()) return deserialization_error();
    auto hiding = r.element();
    auto binding = hiding ? r.element() : std::nullopt;
    // An empty hiding leaves binding empty too, so this one test covers both.
    if (!binding) return deserialization_error();
    return SigningCommitments(*hiding, *binding);
}

}  // namespace round1
}  // namespace quorix_core
