/*
 * Encodes the verifying key as a 33-byte compressed point, failing for the identity.
 */
#include "quorix_core/verifying_key.hpp"

#include "quorix_core/serialization.hpp"

namespace quorix_core::verifying_key {

error::Result<crypto::ByteArray<33>> VerifyingKey::serialize() const {
    return serialization::serialize_element(element_);
}

}  // namespace quorix_core::verifying_key
