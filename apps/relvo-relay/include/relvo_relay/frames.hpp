// The byte strings a relay client sends: the two credentials that open a room
// connection and the relay frames (first byte 0xFF) of the side band. Readers
// take exactly one frame and nothing else; the writers give back the same
// bytes, so a frame read and written again is unchanged.
//
// Every signature here is BIP-340 over a tagged hash. Room keys and relay
// keys travel as 33 bytes, 0x02 and the x-only key; a key with any other
// first byte never verifies.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"

namespace relvo_relay::frames {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;

using RoomId = ByteArray<16>;
using Key33 = ByteArray<33>;
using Signature = ByteArray<64>;

inline constexpr std::size_t kSignerAuthSize = 106;
inline constexpr std::size_t kTokenSize = 235;
inline constexpr std::size_t kRoomInitSize = 135;
inline constexpr std::size_t kRegistrationSize = 99;
inline constexpr std::size_t kMoveSize = 136;
inline constexpr std::size_t kWakeSize = 237;

// How far a credential's time may stand from the relay's clock, in seconds.
inline constexpr std::uint64_t kClockWindow = 300;

// 0x01 ‖ room key ‖ time ‖ signature by the room key over
// "pelu-signer-auth-v1" of the room id's hexadecimal text and the time.
struct SignerAuth {
    Key33 room_key{};
    std::uint64_t time = 0;
    Signature signature{};
};

// 0x02 ‖ room key ‖ relay key ‖ endorsement ‖ time ‖ nonce ‖ signature by
// the relay key over "pelu-relay-token-v1" of room id ‖ relay key ‖ time ‖
// nonce.
struct Token {
    Key33 room_key{};
    Key33 relay_key{};
    Signature endorsement{};
    std::uint64_t time = 0;
    ByteArray<32> nonce{};
    Signature signature{};
};

// FF 01 ‖ output key ‖ room key ‖ counter (u32) ‖ the group's signature over
// "pelu-room-init-v1" of the three.
struct RoomInit {
    ByteArray<32> output_key{};
    Key33 room_key{};
    std::uint32_t counter = 0;
    Signature signature{};
};

// FF 02 ‖ relay key ‖ the room key's endorsement of it.
struct Registration {
    Key33 relay_key{};
    Signature endorsement{};
};

// FF 03 ‖ epoch ‖ from ‖ to ‖ the group's signature over "pelu-rotate-v1"
// of the three.
struct Move {
    std::uint32_t epoch = 0;
    Key33 from{};
    Key33 to{};
    Signature signature{};
};

// None unless the bytes are exactly one such frame (tag or FF xx included).
std::optional<SignerAuth> read_signer_auth(ByteView bytes) noexcept;
std::optional<Token> read_token(ByteView bytes) noexcept;
std::optional<RoomInit> read_room_init(ByteView bytes) noexcept;
std::optional<Registration> read_registration(ByteView bytes) noexcept;
std::optional<Move> read_move(ByteView bytes) noexcept;
// FF 05 and a token.
std::optional<Token> read_wake(ByteView bytes) noexcept;

Bytes write(const SignerAuth& auth);
Bytes write(const Token& token);
Bytes write(const RoomInit& init);
Bytes write(const Registration& registration);
Bytes write(const Move& move);
Bytes write_wake(const Token& token);

// The first 16 bytes of SHA-256(output key ‖ room key).
RoomId room_id(const ByteArray<32>& output_key, const Key33& room_key);
// 32 lowercase hexadecimal characters.
std::string room_id_hex(const RoomId& id);

// Signature checks; a key that is not 0x02 and a valid x-only key fails.
bool signer_auth_verifies(const SignerAuth& auth, const RoomId& room);
bool token_signature_verifies(const Token& token, const RoomId& room);
bool endorsement_verifies(const ByteArray<32>& output_key, const Key33& room_key,
                          const Key33& relay_key, const Signature& endorsement);
// Under the output key itself: it is the group's tweaked key.
bool room_init_verifies(const RoomInit& init);
bool move_verifies(const ByteArray<32>& output_key, const Move& move);

// How many signatures the calling thread has checked (attempted) so far.
std::uint64_t signatures_checked_here() noexcept;

// |time − now| within the window, without overflow.
bool within_window(std::uint64_t time, std::uint64_t now) noexcept;

}  // namespace relvo_relay::frames
