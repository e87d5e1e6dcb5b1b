// Room moves. After a change the group still meets in an older head's room
// (the live room) until it signs, with its threshold key, a move out of that
// room into the room of a newer head. A device that finds the group later
// follows the signed moves from the room it knows; each move is checked
// against the device's own room list every time it is used.
//
// Move, 134 bytes: epoch (u32 big-endian: the position of the room entered
// on the room list), from (33: the key of the room left), to (33: the key of
// the room entered), and the group's BIP-340 signature (64) under the room
// output key over the "pelu-rotate-v1" hash of epoch ‖ from ‖ to.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/rooms/list.hpp"

namespace relvo_core::moves {

using history::HeadId;
using quorix_core::keys::PublicKeyPackage;
using rooms::MoveBytes;
using rooms::RollbackSet;
using rooms::RoomList;

inline constexpr std::size_t kSidebandSize = 136;

// One head's relay room as a move sees it.
struct RoomAt {
    HeadId head{};
    crypto::ByteArray<32> chain_code{};
    // The head's index on the room list.
    std::uint32_t position = 0;
    // The room key's public key: 0x02 and its x-only key.
    crypto::ByteArray<33> key{};

    bool operator==(const RoomAt&) const = default;
};

// The room of a head on the room list, its key derived from the head's chain
// code under the package's room output key. State "that head isn't on the
// room list", "a head with no chain code", "a room's position"; the errors of
// room::Room::derive.
Result<RoomAt> room_at(const RoomList& rooms, const PublicKeyPackage& package, const HeadId& head);

struct Move {
    crypto::ByteArray<64> signature{};
    std::uint32_t epoch = 0;
    crypto::ByteArray<33> from{};
    crypto::ByteArray<33> to{};

    // Exactly 134 bytes, else Malformed "a move is 134 bytes". Nothing in
    // the fields is checked here.
    static Result<Move> from_bytes(crypto::ByteView bytes);
    MoveBytes to_bytes() const noexcept;
    // FF 03 and the 134 bytes: the form the relay's side band takes.
    crypto::ByteArray<kSidebandSize> sideband() const noexcept;

    struct Rooms {
        RoomAt from;
        RoomAt to;
    };
    // In order: the group signed it under the package's room output key
    // (State "a move the group didn't sign"; output_key's errors); both keys
    // are rooms of heads on the list, the first head whose room has the key
    // taken (State "a move between rooms this device doesn't know"; a head
    // whose room can't be derived gives room_at's error); the epoch is the
    // entered room's position and the room left comes before it (State "a
    // move's epoch isn't its target's position").
    Result<Rooms> check(const RoomList& rooms, const PublicKeyPackage& package) const;

    bool operator==(const Move&) const = default;
};

// The rollback set with the move held under the head of the room it leaves.
// A move already held there that still checks and reaches at least as far
// (its entered room at or after the new move's epoch) is kept, and the set
// comes back unchanged; otherwise RollbackSet::with puts the new move in.
RollbackSet with_move(const RoomList& rooms, const RollbackSet& rollback,
                      const PublicKeyPackage& package, const HeadId& head, const Move& move);

}  // namespace relvo_core::moves
