/*
 * Converts FROST group keys and signatures into the fixed byte arrays that BIP-340 uses, and
 * returns a CryptoError when an element has no encoding.
 */
#include "pelu_frost/frost.hpp"

#include <algorithm>

#include "quorix_secp256k1_tr/ciphersuite.hpp"

namespace pelu_frost {

using pelu_types::error::CryptoError;

pelu_types::error::Result<GroupPublicKey> GroupPublicKey::from_verifying_key(
    const quorix_core::verifying_key::VerifyingKey& key) {
    auto encoded = quorix_secp256k1_tr::Secp256K1Group::serialize(key.element());
    if (!encoded) {
        return std::unexpected(CryptoError::validation(
            "verifying_key", "failed to serialize group public key element"));
    }
    crypto::ByteArray<32> x{};
    // The first encoded byte holds only the parity of y, so a key and its negation give the same
    // 32 bytes. The array has no room for more, so this copy relies on a 33-byte encoding.
    std::copy(encoded->begin() + 1, encoded->end(), x.begin());
    return GroupPublicKey(x);
}

pelu_types::error::Result<crypto::ByteArray<64>> frost_to_signature(
    const quorix_core::signature::Signature& signature) {
    auto bytes = quorix_secp256k1_tr::Secp256K1Sha256TR::serialize_signature(signature);
    if (!bytes) {
        return std::unexpected(
            frost_schnorr_error("failed to serialize FROST signature to BIP-340"));
    }
    // The encoding is a fixed 64-byte array, so the length needs no check here.
    return *bytes;
}

CryptoError frost_schnorr_error(std::string_view message) {
    return CryptoError::primitive("frost-schnorr", std::string(message));
}

}  // namespace pelu_frost
