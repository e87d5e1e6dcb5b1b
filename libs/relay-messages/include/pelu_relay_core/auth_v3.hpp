// The credentials, version 3, that a device presents to the relay server for
// a room. The relay verifies them; nothing here checks or hashes anything
// beyond what the key types sign.
//
// Signer credential (106 bytes): 0x01 ‖ room key (33) ‖ time (u64) ‖
//   CcKey::sign_signer_auth(room id, time) (64).
// Requester credential (235 bytes): 0x02 ‖ room key (33) ‖ relay key (33) ‖
//   endorsement (64) ‖ time (u64) ‖ nonce (32) ‖
//   RelayKey::sign_token(room id, time, nonce) (64).
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"
#include "pelu_ssh_auth/cc_key.hpp"

namespace pelu_relay_core::auth_v3 {

inline constexpr std::uint8_t kSignerTag = 1;
inline constexpr std::uint8_t kRequesterTag = 2;

// `room_id` is signed as given: the device core passes the room id's
// 32-character hexadecimal text.
crypto::ByteArray<106> signer_auth(const pelu_ssh_auth::cc_key::CcKey& room_key,
                                   crypto::ByteView room_id, std::uint64_t time);

// `room_id` is the 16 raw bytes here. `endorsement` is the room key's
// signature on the relay key, as the caller holds it; `nonce` is fresh per
// credential and drawn by the caller.
crypto::ByteArray<235> requester_auth(const pelu_ssh_auth::cc_key::RelayKey& relay_key,
                                      const crypto::ByteArray<33>& room_public_key,
                                      const crypto::ByteArray<64>& endorsement,
                                      const crypto::ByteArray<16>& room_id, std::uint64_t time,
                                      const crypto::ByteArray<32>& nonce);

}  // namespace pelu_relay_core::auth_v3
