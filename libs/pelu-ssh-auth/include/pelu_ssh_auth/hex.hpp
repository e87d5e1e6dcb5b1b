// Lowercase hexadecimal text of bytes, as the relay protocol and the helper
// print room ids and keys.
#pragma once

#include <string>

#include "crypto/bytes.hpp"

namespace pelu_ssh_auth::hex {

// Two lowercase digits per byte, zero-padded, no separator.
std::string hex_encode(crypto::ByteView bytes);

}  // namespace pelu_ssh_auth::hex
