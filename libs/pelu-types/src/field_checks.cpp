/*
 * Checks single fields and reports failures as validation errors that carry the caller's field
 * name. The key list check builds on the single key check, and the rest stand alone. Some checks
 * only accept or refuse, while the group count and secp256k1 point checks also return the
 * converted value.
 */
#include "pelu_types/types/field_checks.hpp"

#include <algorithm>
#include <limits>

#include "crypto/p256.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

std::expected<void, error::CryptoError> validate_auth_key(std::string_view field,
                                                          const crypto::ByteArray<33>& key) {
    // Decoding serves purely as the test: the parsed key is dropped, and callers go on using their
    // raw bytes.
    if (crypto::p256::PublicKey::from_sec1(key)) return {};
    const std::string prefix = hex_prefix(key);
    return std::unexpected(internal::invalid(
        field, "auth key " + prefix + " is not a valid compressed P-256 point: signature error",
        prefix, "valid compressed P-256 auth key", "invalid SEC1 point"));
}

std::expected<void, error::CryptoError> validate_sorted_unique_auth_keys(
    std::string_view field, std::span<const crypto::ByteArray<33>> keys) {
    // Every key first: a bad key is the more useful report, whatever the order.
    for (const auto& key : keys) {
        // Returns the first bad key's error unchanged, so later keys are not examined.
        if (auto ok = validate_auth_key(field, key); !ok) return ok;
    }
    // Comparing neighbours is enough because the ordering is transitive. For keys A, B, B the loop
    // fails at i = 2, since B < B is false, so duplicates are caught along with misordering.
    // Starting at 1 lets empty and single-key lists pass.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        // std::array compares its bytes lexicographically as unsigned values.
        if (!(keys[i - 1] < keys[i])) {
            return std::unexpected(
                internal::invalid(field, "auth keys must be strictly sorted and unique",
                                  std::nullopt, "strictly sorted unique auth keys"));
        }
    }
    return {};
}

std::expected<void, error::CryptoError> validate_nonempty_bounded_bytes(
    std::string_view field, std::size_t len, std::size_t max_len,
    std::string_view expected_when_empty, std::optional<std::string> party) {
    // Emptiness is tested first, so a zero length is refused whatever max_len is. A length equal
    // to max_len passes. Both failure branches return at once, so party is moved from at most
    // once.
    if (len == 0) {
        return std::unexpected(internal::invalid(field, std::string(field) + " must not be empty",
                                                 std::move(party), std::string(expected_when_empty),
                                                 "empty"));
    }
    if (len > max_len) {
        return std::unexpected(internal::invalid(
            field, std::string(field) + " exceeds maximum supported size", std::move(party),
            "<= " + std::to_string(max_len) + " bytes", std::to_string(len)));
    }
    return {};
}

std::expected<std::uint16_t, error::CryptoError> checked_group_count(std::string_view field,
                                                                     std::size_t count) {
    const std::string bound = "<= " + std::to_string(kMaxGroupCount);
    // Must run before the narrowing cast at the end, where 65536 would turn into 0. Being first,
    // it also decides the message: a count of 70000 is reported as not fitting the wire type, not
    // as over the bound. A count of zero is accepted.
    if (count > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(
            internal::invalid(field, "group count does not fit the certified-state wire type",
                              std::nullopt, bound, std::to_string(count)));
    }
    if (count > kMaxGroupCount) {
        return std::unexpected(internal::invalid(field,
                                                 "group count exceeds the certified-state bound",
                                                 std::nullopt, bound, std::to_string(count)));
    }
    return static_cast<std::uint16_t>(count);
}

std::expected<crypto::secp256k1::Point, error::CryptoError> secp256k1_point_from_compressed(
    std::string_view field, const crypto::ByteArray<33>& bytes) {
    auto point = recovery_capability::decode_secp256k1_compressed_point(field, bytes);
    if (!point) {
        // The decoder's error is flattened into the new message, so callers get its text but can
        // no longer inspect its kind or its separate fields.
        return std::unexpected(internal::invalid(
            field, "invalid compressed secp256k1 point: " + point.error().to_string(), std::nullopt,
            "33-byte compressed non-identity secp256k1 point"));
    }
    return *point;
}

}  // namespace pelu_types::types::certified_state
