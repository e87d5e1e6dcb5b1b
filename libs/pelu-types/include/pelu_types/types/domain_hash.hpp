// Hashes under domain labels, and the framed message that members sign for a
// transition statement. Every label ends in a version, so a hash made for one
// purpose can never be replayed as a hash for another.
#pragma once

#include <expected>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::types::certified_state {

inline constexpr std::string_view kLogicalIdentityLabel = "pelu/logical-identity/v1";
inline constexpr std::string_view kTransitionCertificateLabel = "pelu/transition-certificate/v1";
inline constexpr std::string_view kP256CanonicalMessagePrefix = "pelu/p256-canonical-message/v1";
inline constexpr std::string_view kCeremonyIdTag = "pelu/ceremony-id/v1";

// SHA-256 over the label's bytes followed directly by the data.
crypto::ByteArray<32> domain_hash(std::string_view label, crypto::ByteView data);

// BIP-340 tagged hash: SHA-256(SHA-256(tag) || SHA-256(tag) || message).
crypto::ByteArray<32> bip340_tagged_hash(std::string_view tag, crypto::ByteView message);

// The message a member signs over a CBOR body under a domain label:
// the 30-byte prefix, the label's length (u16 BE), the label, the body's
// length (u32 BE), the body. A body of 2^32 bytes or more cannot be framed and
// is refused (field "payload").
std::expected<crypto::Bytes, error::CryptoError> p256_canonical_message(
    std::string_view domain_label, crypto::ByteView body);

// domain_hash under "pelu/transition-certificate/v1" of the statement's CBOR.
template <class Statement>
std::expected<crypto::ByteArray<32>, error::CryptoError> canonical_hash(
    const Statement& statement) {
    auto body = cbor::cbor_to_vec(statement);
    if (!body) return std::unexpected(std::move(body.error()));
    return domain_hash(kTransitionCertificateLabel, *body);
}

// What a parent member signs to attest a transition: the statement's CBOR
// framed under "pelu/transition-certificate/v1"; 66 + L bytes.
template <class Statement>
std::expected<crypto::Bytes, error::CryptoError> canonical_signing_message(
    const Statement& statement) {
    auto body = cbor::cbor_to_vec(statement);
    if (!body) return std::unexpected(std::move(body.error()));
    return p256_canonical_message(kTransitionCertificateLabel, *body);
}

}  // namespace pelu_types::types::certified_state
