// The relay room id: both the group's taproot output key and its room
// signing key enter it, so a new chain code gives a new room.
#pragma once

#include <string>

#include "crypto/bytes.hpp"

namespace pelu_ssh_auth::room {

// The first 16 bytes of SHA-256(room key ‖ room signing key).
crypto::ByteArray<16> room_id_bytes(const crypto::ByteArray<32>& room_key,
                                    const crypto::ByteArray<33>& cc_public_key);
// The same as 32 lowercase hexadecimal characters.
std::string room_id(const crypto::ByteArray<32>& room_key,
                    const crypto::ByteArray<33>& cc_public_key);

}  // namespace pelu_ssh_auth::room
