// Error builders shared by the certified-edge checks of this library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_types/error.hpp"

namespace pelu_propagation::certified_edge::internal {

using pelu_types::error::CryptoError;
using pelu_types::error::SecurityViolation;
using pelu_types::error::SerializationDirection;

inline std::unexpected<CryptoError> invalid(std::string field, std::string message,
                                            std::optional<std::string> party = std::nullopt,
                                            std::optional<std::string> expected = std::nullopt,
                                            std::optional<std::string> got = std::nullopt) {
    return std::unexpected(CryptoError::validation(std::move(field), std::move(message),
                                                   std::move(party), std::move(expected),
                                                   std::move(got)));
}

inline std::unexpected<CryptoError> violation(SecurityViolation kind, std::string message,
                                              std::optional<std::string> sender = std::nullopt,
                                              std::optional<std::uint8_t> round = std::nullopt) {
    return std::unexpected(
        CryptoError(CryptoError::Security{kind, std::move(message), std::move(sender), round}));
}

inline std::unexpected<CryptoError> serialization(SerializationDirection direction,
                                                  std::string_view format, std::string message) {
    return std::unexpected(
        CryptoError::serialization(direction, std::string(format), std::move(message)));
}

// The ciphersuite's 33-byte compressed form of a point; its failure (the
// identity) becomes a serialization error under `format` with the message
// "failed to serialize {what}: " and the ciphersuite's text.
pelu_types::error::Result<crypto::ByteArray<33>> serialize_element(
    const crypto::secp256k1::Point& point, std::string_view format, std::string_view what);

}  // namespace pelu_propagation::certified_edge::internal
