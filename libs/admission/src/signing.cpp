/*
 * Provides the length-prefixed framing, the signed-message layout and the P-256 signature check
 * that admission code builds on. A message joins a fixed label, the caller's label and the
 * statement, each caller part preceded by its length, so bytes cannot shift between label and
 * statement unnoticed. Both verification overloads share one check and differ only in how the
 * failure is described.
 */
#include "pelu_admission/signing.hpp"

#include <limits>
#include <string>

#include "crypto/p256.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace pelu_admission::signing {

namespace {
constexpr std::string_view kCanonicalMessageLabel = "pelu/p256-canonical-message/v1";
}  // namespace

// The size is tested before anything is written, so an oversized input leaves out unchanged. A
// 33-byte key is written as 00 00 00 21 and then the key.
Result<void> append_lp(crypto::Bytes& out, crypto::ByteView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(AdmissionError::too_long());
    crypto::append_u32_be(out, static_cast<std::uint32_t>(bytes.size()));
    crypto::append(out, bytes);
    return {};
}

Result<crypto::Bytes> canonical_message(crypto::ByteView label, crypto::ByteView statement) {
    if (statement.empty()) return fail(AdmissionError::malformed(AdmissionFault::ASignedStatementIsEmpty));
    if (label.size() > std::numeric_limits<std::uint16_t>::max() ||
        statement.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(AdmissionError::too_long());
    crypto::Bytes out;
    // The 6 covers the two length fields: two bytes for the label and four for the statement.
    out.reserve(kCanonicalMessageLabel.size() + 6 + label.size() + statement.size());
    crypto::append(out, crypto::view(kCanonicalMessageLabel));
    crypto::append_u16_be(out, static_cast<std::uint16_t>(label.size()));
    crypto::append(out, label);
    crypto::append_u32_be(out, static_cast<std::uint32_t>(statement.size()));
    crypto::append(out, statement);
    return out;
}

namespace {
// Whether the key, the signature's form and the signature all hold.
bool holds(const Key33& key, crypto::ByteView signature_der, crypto::ByteView message) {
    // An unparsable key, a refused signature encoding and a failed verification all give false, so
    // callers cannot tell them apart.
    auto public_key = crypto::p256::PublicKey::from_sec1(key);
    if (!public_key) return false;
    auto signature = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature_der);
    if (!signature) return false;
    return crypto::p256::verify(*public_key, message, *signature);
}
}  // namespace

Result<void> verify_signature(const Key33& key, crypto::ByteView signature_der,
                              crypto::ByteView message, std::string_view failure_text) {
    if (!holds(key, signature_der, message))
        return fail(AdmissionError::malformed(std::string(failure_text)));
    return {};
}

Result<void> verify_signature(const Key33& key, crypto::ByteView signature_der,
                              crypto::ByteView message, AdmissionFault fault) {
    if (!holds(key, signature_der, message)) return fail(AdmissionError::malformed(fault));
    return {};
}

}  // namespace pelu_admission::signing
