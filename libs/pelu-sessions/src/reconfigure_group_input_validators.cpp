#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"

#include <string>

#include "crypto/p256.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

pelu_types::error::Result<void> validate_reconfigure_group_auth_key(std::string_view context,
                                                                    const AuthKey& auth_key) {
    // A 33-byte SEC1 encoding can only be the compressed form, so decoding
    // checks the prefix and that x lies on the curve.
    if (crypto::p256::PublicKey::from_sec1(auth_key)) return {};
    return std::unexpected(pelu_types::error::CryptoError::validation(
        std::string(context), "auth_key is not a valid compressed SEC1 P-256 verifying key",
        pelu_types::types::certified_state::hex_prefix(auth_key),
        "valid compressed SEC1 P-256 public key", "invalid auth key"));
}

}  // namespace pelu_sessions::sessions::reconfigure_group
