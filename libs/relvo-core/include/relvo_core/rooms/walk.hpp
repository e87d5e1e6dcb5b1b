// Room walks. A member keeps in its rollback set the signed moves it holds,
// each under the head of the room it leaves, and entries without a move for
// rooms whose way out it still has to learn (marked rooms). These operations
// follow the moves from room to room toward the room of the history's floor,
// save what the room search confirmed, and fill marked rooms from the moves
// a catch-up answer carries. A move is checked every time it is used; one
// that doesn't check is skipped, never an error.
//
// Each operation takes the membership and returns a changed copy or an
// error; the membership given is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "relvo_core/error.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::rooms {

using quorix_core::keys::PublicKeyPackage;

// A checked move out of a room.
struct Held {
    moves::Move move;
    // The head of the room it enters, and that room's index on the room list.
    HeadId to{};
    std::uint32_t position = 0;
};

// The first of the entries for `head` whose move checks against the room
// list and leaves that head's room.
std::optional<Held> move_in(const RoomList& rooms, const PublicKeyPackage& package,
                            std::span<const RollbackEntry> entries, const HeadId& head);
std::optional<Held> move_in(const saved::Membership& membership, const PublicKeyPackage& package,
                            std::span<const RollbackEntry> entries, const HeadId& head);
// move_in over the membership's own rollback set.
std::optional<Held> held_move(const saved::Membership& membership, const PublicKeyPackage& package,
                              const HeadId& head);

struct Walked {
    saved::Membership membership;
    // Where the walk stopped short of the floor's room, if it did.
    std::optional<HeadId> stopped;
};

// Follows moves from `start` toward the room of the history's floor: a walk
// that starts at or after the floor's room, or reaches it, does not stop;
// one that meets a room with no move out stops there. With extra entries (a
// catch-up answer's), a move of theirs that reaches further than the
// member's own is saved into the membership as it is followed; a save that
// fails ends the walk at that room.
Walked walk(saved::Membership membership, const PublicKeyPackage& package, const HeadId& start,
            std::optional<std::span<const RollbackEntry>> extra = std::nullopt);

// The room of `head` marked as lacking its move: a marked entry stays as it
// is; an entry that holds a move loses it; a new entry is added (the oldest
// of nine goes). Membership::with_rollback's errors.
Result<saved::Membership> mark(saved::Membership membership, const HeadId& head);

// Saves `head`, whose room the relay confirmed as live, as the live room
// (Membership::confirm_room's errors); when it is newer than the live room
// it replaces, the held moves are walked from there and the room where they
// end is marked. State "not a member", "the group's key package is
// malformed", "that head isn't on the room list". The new state's revision
// is one more.
Result<saved::SavedState> confirmed(const saved::SavedState& state, const HeadId& head);

// Fills the marked rooms on the room list, in set order, from a catch-up
// answer's entries: each is walked from every room whose held moves lead to
// it (oldest first) and from itself; its mark is removed, and the room where
// the last walk stopped, if it did, is marked instead.
Result<saved::Membership> fill_missing(const saved::Membership& membership,
                                       const PublicKeyPackage& package,
                                       std::span<const RollbackEntry> answer);

}  // namespace relvo_core::rooms
