// Finding the live room. The group meets in one relay room at a time, the
// room of some head on the member's room list; a device that slept asks the
// relay, one side-band query at a time, to register its relay key in the
// room of each candidate head, newest first, and the first room that answers
// "OK:registered" is the live one. It also replays the moves it holds out of
// that room, so that a relay which missed a move learns it.
//
// The runtime drives a Finder: it sends each Op on the relay connection the
// op names (opening a new one, signed in to the via room, when the op says
// so), feeds the relay's answer back with that connection's number, writes
// the state a Save carries before it asks for the next step, and drops the
// finder once the search ends. The relay's answers are not authenticated:
// they only choose the next room to try.
//
// Queries: a room query is FF 02, the device's relay key (33) and the
// candidate room key's endorsement of it (64), 99 bytes; a move replay is the
// move's side-band form, 136 bytes. A connection carries at most 8 queries.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/room/room.hpp"
#include "relvo_core/rooms/answer.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::rooms {

inline constexpr std::size_t kQueriesPerConnection = 8;
inline constexpr std::size_t kMaxReplayed = 8;
inline constexpr std::size_t kRoomQuerySize = 99;

// A query that opens a new relay connection carries what signs it in: the
// via head's room, its output key, and the signer authentication made at
// the time of the call.
struct Connect {
    moves::RoomAt room;
    crypto::ByteArray<32> output_key{};
    room::SignerAuth auth{};
};

struct Op {
    crypto::Bytes bytes;
    // Present when the query goes on a new connection.
    std::optional<Connect> connect;
    // The connection the query goes on; the answer must quote it.
    std::uint32_t number = 0;
};

// The live room was confirmed: this state must be written before the search
// goes on.
struct Save {
    saved::SavedState state;
};
// The search is complete.
struct Settled {};
// No room answered as live, or the relay answered something unexpected.
struct GaveUp {};
// The relay could resolve the group through none of the rooms.
struct Unreachable {};

using Found = std::variant<Op, Save, Settled, GaveUp, Unreachable>;

// The index of the head on the room-list ids; State "that head isn't on the
// room list".
Result<std::size_t> position(std::span<const HeadId> ids, const HeadId& head);
// The ids from index `newer` down to index `older`, both included; empty
// when older is newer + 1.
std::vector<HeadId> newest_first(std::span<const HeadId> ids, std::size_t newer, std::size_t older);

class Finder {
public:
    // Candidates: the active head down to the live room. State "that head
    // isn't on the room list".
    static Result<Finder> create(const saved::Membership& membership,
                                 const crypto::ByteArray<33>& relay_key);

    // The next step. State "an op is waiting for its answer", "not a
    // member", "save the confirmed room first" (the finder unchanged), "that
    // head isn't on the room list", "the group's key package is malformed";
    // the errors of deriving rooms.
    Result<Found> next(const saved::SavedState& state, std::uint64_t now);
    // The relay's answer to the waiting op, on connection `number`. State
    // "no op is waiting for an answer there" (the finder unchanged), "not a
    // member"; rooms::confirmed's errors and those of next().
    Result<Found> answer(const saved::SavedState& state, std::uint32_t number,
                         std::optional<crypto::ByteView> bytes, std::uint64_t now);

private:
    enum class Kind : std::uint8_t { Room, Replay };
    struct Query {
        Kind kind = Kind::Room;
        HeadId head{};
    };

    Finder() = default;

    Result<Found> step(const saved::Membership& membership,
                       const quorix_core::keys::PublicKeyPackage& package, std::uint64_t now);
    Result<Found> room_query(const saved::Membership& membership,
                             const quorix_core::keys::PublicKeyPackage& package, std::uint64_t now);
    // Puts a query on the current connection, or opens the next one.
    Result<Found> op(crypto::Bytes bytes, Query query, const saved::Membership& membership,
                     const quorix_core::keys::PublicKeyPackage& package, std::uint64_t now);
    Result<Found> resolve_elsewhere(const saved::SavedState& state,
                                    const saved::Membership& membership, std::uint64_t now);

    // Queries sent on the open connection.
    std::optional<std::size_t> connection_;
    // Still to try, front next.
    std::deque<HeadId> heads_;
    // Still to replay, front next.
    std::deque<moves::Move> moves_;
    // Confirmed heads whose moves were queued.
    std::set<HeadId> replayed_;
    // The head whose room the connection signs in to.
    HeadId via_{};
    std::set<HeadId> unresolved_;
    std::uint32_t connection_number_ = 0;
    bool widened_ = false;
    std::optional<HeadId> confirmed_;
    std::optional<Query> waiting_;
    crypto::ByteArray<33> relay_key_{};
};

}  // namespace relvo_core::rooms
