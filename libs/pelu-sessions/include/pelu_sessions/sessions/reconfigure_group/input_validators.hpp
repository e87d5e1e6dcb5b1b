// Checks that a reconfiguration runs on its inputs before any ceremony step:
// every auth key that enters the ceremony must be a real P-256 key.
#pragma once

#include <string_view>

#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

// The 33 bytes must decode as a compressed SEC1 P-256 point. Otherwise a
// validation error under `context`: "auth_key is not a valid compressed SEC1
// P-256 verifying key", party the key's hex prefix, expected "valid
// compressed SEC1 P-256 public key", got "invalid auth key".
pelu_types::error::Result<void> validate_reconfigure_group_auth_key(std::string_view context,
                                                                    const AuthKey& auth_key);

}  // namespace pelu_sessions::sessions::reconfigure_group
