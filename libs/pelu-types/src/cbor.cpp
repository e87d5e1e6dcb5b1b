/*
 * Builds the CryptoError values reported when CBOR encoding or decoding fails, so that the wording
 * and the fields of a failure are fixed in one place. The helpers hold no state and return the
 * error for the caller to pass on. Those for a labelled payload file trailing bytes as a
 * validation error on "cbor_payload", while those for a canonical read file them as a
 * deserialization error of format "cbor".
 */
#include "pelu_types/cbor.hpp"

#include <string>

namespace pelu_types::cbor::detail {

using error::CryptoError;
using error::SerializationDirection;

CryptoError writer_failure(std::string description) {
    return CryptoError::from_cbor_writer(std::move(description));
}

// With a cap of 1024 and a length of 1500 the error carries "<= 1024" as the bound and "1500" as
// the size found.
CryptoError payload_too_large(std::size_t length, std::size_t cap) {
    return CryptoError::validation(
        "cbor_payload",
        "CBOR payload size " + std::to_string(length) + " exceeds maximum " + std::to_string(cap),
        std::nullopt, "<= " + std::to_string(cap), std::to_string(length));
}

CryptoError capped_read_failed(std::string_view label, const ReadError& e) {
    return CryptoError::serialization(
        SerializationDirection::Deserialize, std::string(label),
        "failed to deserialize " + std::string(label) + " payload: " + e.message);
}

CryptoError capped_trailing_bytes(std::string_view label) {
    return CryptoError::validation(
        "cbor_payload", std::string(label) + " payload contains trailing bytes", std::nullopt,
        "fully consumed CBOR payload", "trailing bytes present");
}

CryptoError canonical_read_failed(std::string_view name, const ReadError& e) {
    return CryptoError::serialization(SerializationDirection::Deserialize, "cbor",
                                      "failed to decode " + std::string(name) + ": " + e.message);
}

CryptoError canonical_trailing_bytes(std::string_view name) {
    return CryptoError::serialization(SerializationDirection::Deserialize, "cbor",
                                      "failed to decode " + std::string(name) + ": trailing bytes");
}

// The error is filed under field, while name goes into the message.
CryptoError not_canonically_encoded(std::string_view field, std::string_view name) {
    return CryptoError::validation(std::string(field),
                                   std::string(name) + " is not canonically encoded", std::nullopt,
                                   "canonical CBOR encoding", "non-canonical encoding");
}

CryptoError out_of_memory(SerializationDirection direction, std::string_view format) {
    return CryptoError::serialization(direction, std::string(format), "out of memory");
}

}  // namespace pelu_types::cbor::detail
