// The relay room of a head. Every certified head has its own room, named
// for the relay by two public values of the head: the group key tweaked the
// taproot way (the room output key) and the room key that the head's chain
// code derives under it. Members prove to the relay that they may enter a
// room by signing with the room key; a device's own relay key is endorsed by
// the room key so that the relay registers it in that room.
//
// Room id: the first 16 bytes of SHA-256(output key (32) ‖ room key (33)),
// written for the relay as 32 lowercase hexadecimal characters.
//
// A device that sends item-read requests enters the room as a requester with
// its own relay key, endorsed by the room key: its credentials make a fresh
// 235-byte requester token for each connection and each wake frame. A newly
// founded group unlocks its room with the room-initialisation frame, which
// carries the group's threshold signature.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"

namespace relvo_core::room {

using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
using quorix_core::keys::PublicKeyPackage;

inline constexpr std::size_t kSignerAuthSize = 106;
using SignerAuth = crypto::ByteArray<kSignerAuthSize>;
inline constexpr std::size_t kTokenSize = 235;
using Token = crypto::ByteArray<kTokenSize>;
inline constexpr std::size_t kWakeFrameSize = 237;
using WakeFrame = crypto::ByteArray<kWakeFrameSize>;
inline constexpr std::size_t kInitFrameSize = 135;
using InitFrame = crypto::ByteArray<kInitFrameSize>;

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

    // FF 01, the output key, the room key, u32 0 and the group's signature:
    // the frame that unlocks the room of a newly founded group. The
    // signature must verify as BIP-340 under the package's output key over
    // the "pelu-room-init-v1" hash of output key ‖ room key ‖ u32 0; else
    // Frost(InvalidSignature). output_key's errors pass on.
    Result<InitFrame> init_frame(const PublicKeyPackage& package,
                                 const crypto::ByteArray<64>& signature) const;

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

// A new relay key and its secret bytes: 32 bytes drawn again until they are
// a valid secret (not zero, below the group order).
struct FreshRelayKey {
    crypto::SecretArray<32> secret;
    RelayKey key;
};
FreshRelayKey fresh_relay_key(crypto::RandomSource& rng = crypto::os_random());

// What a device needs to open a room as a requester: the room key's
// endorsement of its relay key, and the relay key. The secret wipes itself.
class RelayCredentials {
public:
    // Rebuilds the credentials the state file keeps. The secret is taken
    // (the caller's copy is wiped by the move); Malformed "bad relay key"
    // when it isn't a valid secret.
    static Result<RelayCredentials> from_parts(crypto::SecretArray<32> secret,
                                               const crypto::ByteArray<64>& endorsement);

    const crypto::ByteArray<64>& endorsement() const noexcept { return endorsement_; }
    // The secret as drawn: what the state file keeps.
    const crypto::SecretArray<32>& secret() const noexcept { return secret_; }
    const RelayKey& key() const noexcept { return key_; }

    // A fresh requester token for the room at the time (seconds): 0x02, the
    // room key, the relay key, the endorsement, the time, a 32-byte nonce
    // drawn from `rng`, and the relay key's signature over the
    // "pelu-relay-token-v1" hash of room id ‖ relay key ‖ time ‖ nonce.
    Token token(const Room& room, std::uint64_t time,
                crypto::RandomSource& rng = crypto::os_random()) const;
    // FF 05 and a fresh token: asks the relay to wake the room's members.
    WakeFrame wake_frame(const Room& room, std::uint64_t time,
                         crypto::RandomSource& rng = crypto::os_random()) const;

private:
    RelayCredentials(const crypto::ByteArray<64>& endorsement, crypto::SecretArray<32> secret,
                     RelayKey key) noexcept
        : endorsement_(endorsement), secret_(std::move(secret)), key_(std::move(key)) {}

    crypto::ByteArray<64> endorsement_{};
    crypto::SecretArray<32> secret_;
    RelayKey key_;
};

}  // namespace relvo_core::room
