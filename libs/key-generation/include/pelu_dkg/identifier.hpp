// A member's FROST identifier, derived from its P-256 auth key. Every part of
// the system names a member to FROST this way, so the mapping must never
// change: it is the ciphersuite's HID over the 33 key bytes.
#pragma once

#include "crypto/bytes.hpp"
#include "pelu_types/error.hpp"
#include "quorix_core/identifier.hpp"

namespace pelu_dkg {

// Primitive error ("frost", "failed to derive FROST identifier from auth key:
// Error in scalar Field.") in the (never observed) case that HID gives zero.
pelu_types::error::Result<quorix_core::identifier::Identifier> auth_key_to_identifier(
    const crypto::ByteArray<33>& auth_key);

}  // namespace pelu_dkg
