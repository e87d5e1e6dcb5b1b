// The relay room of a head. Every certified head has its own room, named
// for the relay by two public values of the head: the group key tweaked the
// taproot way (the room output key) and the room key that the head's chain
// code derives under it. Members prove to the relay that they may enter a
// room by signing with the room key; a device's own relay key is endorsed by
// the room key so that the relay registers it in that room.
//
// Room id: the first 16 bytes of SHA-256(output key (32) ‖ room key (33)),
// written for the relay as 32 lowercase hexadecimal characters.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::room {

using pelu_ssh_auth::cc_key::CcKey;
using quorix_core::keys::PublicKeyPackage;

inline constexpr std::size_t kSignerAuthSize = 106;
using SignerAuth = crypto::ByteArray<kSignerAuthSize>;

// The x coordinate of Q = P + t·G, where P is the group key with even y and
// t the "TapTweak" tagged hash of P's x (no script tree). Frost when the
// group key or Q doesn't encode (Q the point at infinity), or the tweak is
// not below the group order; BadGroup when the encoding isn't compressed.
Result<crypto::ByteArray<32>> output_key(const PublicKeyPackage& package);

// One head's room. The room key is secret (it lets its holder sign in as a
// member) and wipes itself when the room goes; a room moves but never copies.
class Room {
public:
    // The output key of the package, then the room key from the chain code
    // with the output key as HKDF info. output_key's errors; BadGroup when
    // the derived scalar is zero.
    static Result<Room> derive(const crypto::ByteArray<32>& chain_code,
                               const PublicKeyPackage& package);

    const crypto::ByteArray<32>& output_key() const noexcept { return output_key_; }
    // 0x02 and the room key's x-only public key.
    const crypto::ByteArray<33>& public_key() const noexcept { return key_.public_key(); }
    const CcKey& key() const noexcept { return key_; }

    crypto::ByteArray<16> id() const;
    // The id as 32 lowercase hexadecimal characters: the relay's room name.
    std::string id_hex() const;

    Room(Room&&) noexcept = default;
    Room& operator=(Room&&) noexcept = default;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

private:
    Room(const crypto::ByteArray<32>& output_key, CcKey key) noexcept
        : output_key_(output_key), key_(std::move(key)) {}

    crypto::ByteArray<32> output_key_{};
    CcKey key_;
};

// What a member presents to the relay when it opens a connection to the
// room: 0x01, the room key (33), the time (u64 big-endian, seconds), and the
// room key's signature over "pelu-signer-auth-v1" of the room id's text and
// the time. Callers pass the room's own key.
SignerAuth signer_auth(const CcKey& room_key, const Room& room, std::uint64_t time);

// The room key's endorsement of a device's relay key: a BIP-340 signature
// over "pelu-relay-endorse-v1" of output key ‖ room key ‖ relay key.
crypto::ByteArray<64> endorse(const CcKey& room_key, const crypto::ByteArray<32>& output_key,
                              const crypto::ByteArray<33>& relay_key);

}  // namespace relvo_core::room
