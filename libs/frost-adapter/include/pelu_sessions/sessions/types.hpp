// The shapes every ceremony of the toolkit passes around.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"

namespace pelu_sessions::sessions {

// A member's 33-byte compressed P-256 auth key: its identity in every ceremony.
using AuthKey = crypto::ByteArray<33>;
// A member's auth key with its rank (0 signs, higher ranks hold derivatives).
using RankedKey = std::pair<AuthKey, std::uint8_t>;

// The byte that names a ceremony in nonces and canonical message forms.
namespace protocol_byte {
inline constexpr std::uint8_t kSigning = 2;
inline constexpr std::uint8_t kRefresh = 4;
inline constexpr std::uint8_t kReconfigure = 6;
inline constexpr std::uint8_t kFounding = 7;
}  // namespace protocol_byte

}  // namespace pelu_sessions::sessions
