// How sessions and ceremonies name a member in their messages.
#pragma once

#include <string>

#include "crypto/bytes.hpp"

namespace pelu_types::session {

// Bytes 0 and 1, "..", bytes 31 and 32 of a 33-byte auth key in lowercase hex
// (10 characters): both ends of the key, so that keys that share a prefix
// still read differently in a log line.
std::string auth_key_hex_prefix(const crypto::ByteArray<33>& auth_key);

}  // namespace pelu_types::session
