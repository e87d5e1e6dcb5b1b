// The two records a member keeps about relay rooms. Every head has its own
// room, and the group moves from room to room by signed room moves.
//
// RoomList: the chain of public states whose rooms the member knows, the
// founding state first, each the certified successor of the one before, up
// to a given head. Layout: count (u8, 1 to 65), then each state as bytes
// (cap 32,768) holding its canonical CBOR.
//
// RollbackSet: up to eight remembered rooms, each named by its head's state
// id, each with the signed move out of that room when the member holds it.
// Layout: count (u8, 0 to 8), then per entry the head (fixed 32), a flag (u8:
// 0 no move, 1 a move follows) and the move (fixed 134). A move is kept as
// the bytes it came in and checked against the group each time it is used,
// never when a set is read.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::rooms {

using history::HeadId;
using pelu_types::types::certified_state::ChildPublicState;

// One founding state and at most 64 changes.
inline constexpr std::size_t kMaxStates = 65;
inline constexpr std::size_t kMaxStateSize = 32'768;
// 1 + 65 × (4 + 32,768).
inline constexpr std::size_t kMaxRoomListSize = 2'130'181;

inline constexpr std::size_t kMaxRollbackEntries = 8;
// A room move: epoch (u32), the rooms left and entered (33 each) and the
// group's BIP-340 signature (64).
inline constexpr std::size_t kMoveSize = 134;
// 1 + 8 × (32 + 1 + 134).
inline constexpr std::size_t kMaxRollbackSize = 1'337;

using MoveBytes = crypto::ByteArray<kMoveSize>;

class RoomList {
public:
    // Malformed "truncated", "a room list's count", "field too long", "a
    // room list's public state", "trailing bytes"; then verified().
    static Result<RoomList> from_bytes(crypto::ByteView bytes, const HeadId& head);
    // The states as a room list ending at `head`: 1 to 65 states, each
    // encoding ("couldn't encode") within 32,768 bytes, hashing ("a public
    // state doesn't hash"), the last one `head`, each linked to the one
    // before, a founding context on the first only, and epochs rising by one
    // without overflow. A broken rule is Chain(RoomList).
    static Result<RoomList> verified(std::vector<ChildPublicState> states, const HeadId& head);

    // Appends the next head: linked to the last, the next epoch, no founding
    // context, room for it (Chain(RoomList) otherwise; Malformed "couldn't
    // encode" or "a public state doesn't hash" when the state can't be).
    // On an error the list is unchanged.
    Result<void> push(ChildPublicState state);

    // Malformed "couldn't encode".
    Result<crypto::Bytes> to_bytes() const;

    // The index of the first id equal to the head.
    std::optional<std::size_t> position(const HeadId& head) const;

    // Oldest (founding) first; never empty.
    const std::vector<ChildPublicState>& states() const noexcept { return states_; }
    // ids()[k] is the state id of states()[k].
    const std::vector<HeadId>& ids() const noexcept { return ids_; }

    bool operator==(const RoomList&) const = default;

private:
    RoomList() = default;

    std::vector<ChildPublicState> states_;
    std::vector<HeadId> ids_;
};

struct RollbackEntry {
    // The head whose room this entry names.
    HeadId head{};
    // The signed move out of that room, as received; none while the member
    // has still to learn it.
    std::optional<MoveBytes> held;

    bool operator==(const RollbackEntry&) const = default;
};

class RollbackSet {
public:
    // The empty set.
    RollbackSet() = default;

    // Malformed "truncated", "a rollback set holds too many moves" (a count
    // over 8, before anything else), "a rollback entry's flag", "trailing
    // bytes".
    static Result<RollbackSet> from_bytes(crypto::ByteView bytes);
    crypto::Bytes to_bytes() const;

    // A copy with the head's move set: the first entry for the head keeps its
    // place and gets the move (none clears it); a new head is appended, and
    // a ninth entry pushes the oldest out.
    RollbackSet with(const HeadId& head, std::optional<MoveBytes> move) const;

    // The entries whose head is on the room list, in set order.
    std::vector<RollbackEntry> on(const RoomList& rooms) const;

    // Oldest first.
    const std::vector<RollbackEntry>& entries() const noexcept { return entries_; }

    bool operator==(const RollbackSet&) const = default;

private:
    std::vector<RollbackEntry> entries_;
};

}  // namespace relvo_core::rooms
