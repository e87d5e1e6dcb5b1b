/*
 * Derives a room id by hashing the 32-byte room key, then the 33-byte public key, with SHA-256 and
 * keeping the first 16 digest bytes; the text form is their hex.
 */
#include "pelu_ssh_auth/room.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "pelu_ssh_auth/hex.hpp"

namespace pelu_ssh_auth::room {

crypto::ByteArray<16> room_id_bytes(const crypto::ByteArray<32>& room_key,
                                    const crypto::ByteArray<33>& cc_public_key) {
    const auto digest = crypto::Sha256().update(room_key).update(cc_public_key).finalize();
    crypto::ByteArray<16> id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

std::string room_id(const crypto::ByteArray<32>& room_key,
                    const crypto::ByteArray<33>& cc_public_key) {
    return hex::hex_encode(room_id_bytes(room_key, cc_public_key));
}

}  // namespace pelu_ssh_auth::room
