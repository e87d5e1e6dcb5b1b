// The field checks that every validating constructor of the certified state
// shares. The field name is the caller's: the error names the field the
// caller was checking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_types/error.hpp"

namespace pelu_types::types::certified_state {

// A certified state has at most this many members.
inline constexpr std::size_t kMaxGroupCount = 10;

// The key must be a SEC1 compressed point of P-256.
std::expected<void, error::CryptoError> validate_auth_key(std::string_view field,
                                                          const crypto::ByteArray<33>& key);

// Every key valid (the first invalid key is reported, even when the list is
// also out of order), then strictly ascending as unsigned bytes.
std::expected<void, error::CryptoError> validate_sorted_unique_auth_keys(
    std::string_view field, std::span<const crypto::ByteArray<33>> keys);

// 1 to max_len bytes. The party, if any, goes into the error.
std::expected<void, error::CryptoError> validate_nonempty_bounded_bytes(
    std::string_view field, std::size_t len, std::size_t max_len,
    std::string_view expected_when_empty, std::optional<std::string> party = std::nullopt);

// A member count of at most 10 as the u16 it travels as; 11 to 65535 break
// the certified-state bound, 65536 and up do not even fit the wire type.
std::expected<std::uint16_t, error::CryptoError> checked_group_count(std::string_view field,
                                                                     std::size_t count);

// A compressed non-identity secp256k1 point.
std::expected<crypto::secp256k1::Point, error::CryptoError> secp256k1_point_from_compressed(
    std::string_view field, const crypto::ByteArray<33>& bytes);

}  // namespace pelu_types::types::certified_state
