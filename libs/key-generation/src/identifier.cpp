/*
 * Derives a member's FROST identifier from its 33-byte auth key by hashing, so whoever knows the
 * key computes the same identifier.
 */
#include "pelu_dkg/identifier.hpp"

#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace pelu_dkg {

pelu_types::error::Result<quorix_core::identifier::Identifier> auth_key_to_identifier(
    const crypto::ByteArray<33>& auth_key) {
    const auto x = quorix_secp256k1_tr::Secp256K1Sha256TR::HID(auth_key);
    auto id = quorix_core::identifier::Identifier::create(x);
    // A hash that can't serve as an identifier is returned as an error, not replaced.
    if (!id) {
        return std::unexpected(pelu_types::error::CryptoError::primitive(
            "frost", "failed to derive FROST identifier from auth key: " + id.error().to_string()));
    }
    return *id;
}

}  // namespace pelu_dkg
