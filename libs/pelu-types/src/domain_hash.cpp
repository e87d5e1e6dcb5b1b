/*
 * Combines a label and a body of bytes into either a 32-byte SHA-256-based digest or a framed
 * P-256 message. The two hash functions return digests directly, while the message builder does no
 * hashing: it returns the framed bytes, or a validation error if the body is too long.
 */
#include "pelu_types/types/domain_hash.hpp"

#include <cstdint>
#include <limits>

#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

crypto::ByteArray<32> domain_hash(std::string_view label, crypto::ByteView data) {
    crypto::Sha256 h;
    h.update(label);
    h.update(data);
    return h.finalize();
}

crypto::ByteArray<32> bip340_tagged_hash(std::string_view tag, crypto::ByteView message) {
    return crypto::secp256k1::tagged_hash(tag, message);
}

std::expected<crypto::Bytes, error::CryptoError> p256_canonical_message(
    std::string_view domain_label, crypto::ByteView body) {
    // The body's length travels as a u32: a longer body would be framed
    // ambiguously, so it is refused rather than truncated.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(internal::invalid("payload", "signing-message payload is too large",
                                                 std::nullopt, "<= 4294967295 bytes",
                                                 std::to_string(body.size())));
    }
    crypto::Bytes out;
    // The 2 and 4 are the widths of the two length fields, so a 10-byte label and a 100-byte body
    // reserve the prefix plus 116 bytes.
    out.reserve(kP256CanonicalMessagePrefix.size() + 2 + domain_label.size() + 4 + body.size());
    crypto::append(out, crypto::view(kP256CanonicalMessagePrefix));
    crypto::append_u16_be(out, static_cast<std::uint16_t>(domain_label.size()));
    crypto::append(out, crypto::view(domain_label));
    // The size check above must stay ahead of this cast, which would otherwise drop the high bits.
    crypto::append_u32_be(out, static_cast<std::uint32_t>(body.size()));
    crypto::append(out, body);
    return out;
}

}  // namespace pelu_types::types::certified_state
