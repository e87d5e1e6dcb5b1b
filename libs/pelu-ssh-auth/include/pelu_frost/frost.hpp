// The forms in which the rest of the system stores and sends two FROST
// values: the group key as a 32-byte x-only key and an aggregated signature
// as 64 BIP-340 bytes.
#pragma once

#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_types/error.hpp"
#include "quorix_core/signature.hpp"
#include "quorix_core/verifying_key.hpp"

namespace pelu_frost {

// The x coordinate of the group's verifying key. The parity is dropped, so a
// key and its negation give the same value (BIP-340 keys are even-Y).
class GroupPublicKey {
  public:
    explicit GroupPublicKey(const crypto::ByteArray<32>& bytes) noexcept : bytes_(bytes) {}

    // Validation error ("verifying_key") for the identity.
    static pelu_types::error::Result<GroupPublicKey> from_verifying_key(
        const quorix_core::verifying_key::VerifyingKey& key);

    const crypto::ByteArray<32>& bytes() const noexcept { return bytes_; }
    bool operator==(const GroupPublicKey&) const = default;

  private:
    crypto::ByteArray<32> bytes_;
};

// x(R) ‖ z of an aggregated signature; an error when R is the identity.
pelu_types::error::Result<crypto::ByteArray<64>> frost_to_signature(
    const quorix_core::signature::Signature& signature);

// Primitive error "frost-schnorr" with the message.
pelu_types::error::CryptoError frost_schnorr_error(std::string_view message);

}  // namespace pelu_frost
