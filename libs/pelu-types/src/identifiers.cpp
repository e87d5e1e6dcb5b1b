/*
 * Derives logical identity ids from auth keys and renders ids and keys as short hex text for
 * messages. The text shows only a few bytes, so two different values can look alike; compare the
 * values themselves, not their text.
 */
#include "pelu_types/types/identifiers.hpp"

#include "crypto/sha256.hpp"
#include "pelu_types/session.hpp"
#include "pelu_types/types/domain_hash.hpp"

namespace pelu_types::types::certified_state {

// Two lowercase hex digits, leading zero kept.
void push_hex_byte(std::string& out, std::uint8_t b) {
    constexpr char digits[] = "0123456789abcdef";
    // The high digit goes first: 0x0a gives "0a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
}

std::string hex_prefix(crypto::ByteView value) {
    std::string out;
    out.reserve(8);
    // A value shorter than four bytes gives fewer digits, and an empty one gives an empty string.
    for (std::size_t i = 0; i < 4 && i < value.size(); ++i) push_hex_byte(out, value[i]);
    return out;
}

std::string StateId::debug_string() const {
    return "StateId(" + hex_prefix(bytes_) + ")";
}

LogicalIdentityId LogicalIdentityId::derive(const crypto::ByteArray<33>& auth_key) {
    // The label sets this hash apart from others over the same key.
    return LogicalIdentityId(domain_hash(kLogicalIdentityLabel, auth_key));
}

std::string LogicalIdentityId::debug_string() const {
    return "LogicalIdentityId(" + hex_prefix(bytes_) + ")";
}

std::string PackageKey::debug_string() const {
    return "PackageKey { child_state_id: " + child_state_id.debug_string() +
           ", logical_identity_id: " + logical_identity_id.debug_string() + " }";
}

std::string package_record_count_text(std::size_t count, const std::optional<PackageKey>& missing) {
    std::string out = std::to_string(count) + " package records";
    // The missing key is optional; without it the text ends after the count.
    if (missing) out += "; missing " + missing->debug_string();
    return out;
}

}  // namespace pelu_types::types::certified_state

namespace pelu_types::session {

// Lives beside hex_prefix: both name keys in messages and share the digit writer.
std::string auth_key_hex_prefix(const crypto::ByteArray<33>& auth_key) {
    std::string out;
    // Four digits, two dots, four digits. Indexes 31 and 32 are the last two bytes.
    out.reserve(10);
    types::certified_state::push_hex_byte(out, auth_key[0]);
    types::certified_state::push_hex_byte(out, auth_key[1]);
    out += "..";
    types::certified_state::push_hex_byte(out, auth_key[31]);
    types::certified_state::push_hex_byte(out, auth_key[32]);
    return out;
}

}  // namespace pelu_types::session
