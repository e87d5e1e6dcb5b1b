// Starting a room move, and taking the moves other members finished.
//
// A member whose every peer has sent its notice for the active head starts a
// move: it signs a move start that names the rooms, a fresh attempt id, an
// end time and the t signers, and carries every member's notice as proof
// that the group is ready to leave the live room. The signers then sign the
// room rotation with the group key (mover.hpp); whoever finishes saves the
// move and sends it to the others, who take it with take_done.
//
// Move start: a signed item under "relvo.v1.move", body at most 4,096 bytes
// (integers big-endian):
//   target head          fixed 32, the state id of the head moved to
//   live key             fixed 33, the key of the room left
//   live position        u32
//   target position     u32
//   attempt id           fixed 32, drawn by the starter
//   end                  u64, seconds since the Unix epoch
//   n                    u8, 1 to 10 signers
//   signers              33 each: the starter first, the rest ascending
//   m                    u32, at most 10 notices
//   notices              each a signed item under "relvo.v1.updated" with
//                        a body of at most 32 bytes
// Nothing may follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/signed/signed.hpp"

namespace relvo_core::moves {

inline constexpr std::string_view kStartLabel = "relvo.v1.move";
inline constexpr std::string_view kCeremonyDomain = "relvo.v1.move-ceremony";
inline constexpr std::size_t kMaxStartBody = 4'096;
inline constexpr std::size_t kMaxSigners = 10;
inline constexpr std::size_t kMaxNotices = 10;
// A notice's body is a head's state id.
inline constexpr std::size_t kNoticeBodyCap = 32;
// How far ahead a received start may end: the 300 seconds a starter gives
// it, and a minute of clock difference between members.
inline constexpr std::uint64_t kStartLifetime = 300;
inline constexpr std::uint64_t kMaxStartAhead = 360;

using AttemptId = crypto::ByteArray<32>;

// The live room and the room of the head the device is active at.
struct Rooms {
    RoomAt live;
    RoomAt target;

    bool operator==(const Rooms&) const = default;
};

// The two rooms of a move to `head`, both derived under its key package. In
// order: the membership is active at the head (State "this device isn't
// current at that head"); its live room is confirmed (State "this device
// hasn't confirmed its live room"); room_at of the live head and of the
// head (their errors); the live room comes first on the list (State "the
// active head's room isn't after the live room").
Result<Rooms> rooms(const saved::Membership& membership, const head::PublicHead& head);

// A start's body, read and written without its signature: the signature is
// the item's, and the fields mean nothing until check() holds them against
// the membership.
struct StartBody {
    history::HeadId target{};
    crypto::ByteArray<33> live_key{};
    std::uint32_t live_position = 0;
    std::uint32_t target_position = 0;
    AttemptId attempt{};
    std::uint64_t end = 0;
    std::vector<member::KeyBytes> signers;
    std::vector<notice::Notice> notices;

    // Malformed "truncated", "a move start's signers" (n of 0 or over 10),
    // "a move start's notices" (m over 10), a notice's reading errors,
    // "trailing bytes".
    static Result<StartBody> read(crypto::ByteView body);
    // n is written as at most 255; a body with more signers won't read back.
    crypto::Bytes to_bytes() const;

    bool operator==(const StartBody&) const = default;
};

struct MoveStart {
    StartBody body;
    // The item as signed: its bytes are what the signers hash into the
    // ceremony id and what step 0 of a move carries.
    signed_::SignedItem item;

    // Writes the body, signs it under "relvo.v1.move" as the identity, and
    // reads the result back through from_bytes. The identity's error; those
    // of from_bytes for a start that wouldn't read (a signer list the
    // identity doesn't head, say).
    static Result<MoveStart> sign(const RoomAt& live, const RoomAt& target,
                                  const AttemptId& attempt, std::uint64_t end,
                                  std::vector<member::KeyBytes> signers,
                                  const std::vector<notice::Notice>& notices,
                                  const member::Identity& identity);
    // In order: the signed item (cap 4,096; "truncated", "field too long",
    // "trailing bytes"); its signature (member::verify_signature's errors);
    // the body (StartBody::read); the first signer is the item's signer
    // (State "a move start not signed by its starter").
    static Result<MoveStart> from_bytes(crypto::ByteView bytes);
    crypto::Bytes to_bytes() const { return item.to_bytes(); }

    // Whether this device may sign the start now, and the rooms it moves
    // between. In order: now < end (State "an expired move start"); end ≤
    // now + 360, saturating (State "a move start that lasts too long"); the
    // own key is a signer (State "a move start that doesn't name this
    // device"); the signers are the starter and then t − 1 other members of
    // the head in strictly ascending order (State "a move start's signers
    // aren't t members of the head"); rooms() of the membership and head
    // (its errors), which must be the start's (State "a move start that isn't
    // from this device's live room to its head"); every notice verifies
    // against the head (Notice::verify's errors), and their signers are all
    // the head's members (State "a move start without every member's
    // notice").
    Result<Rooms> check(const saved::Membership& membership, const head::PublicHead& head,
                        const member::KeyBytes& own, std::uint64_t now) const;

    // SHA-256 of "relvo.v1.move-ceremony" and the item's bytes: what the
    // signing session binds its nonces and messages to.
    crypto::ByteArray<32> ceremony() const;

    const member::KeyBytes& starter() const noexcept { return body.signers.front(); }

    bool operator==(const MoveStart&) const = default;
};

// A start as it came in a move message: from_bytes, then its starter is the
// message's sender and the context names its target head (bytes 1 to 32)
// and its attempt id (33 to 64); else State "a move start from someone
// else".
Result<MoveStart> bound_start(crypto::ByteView bytes, const member::KeyBytes& sender,
                              const protocol::Context& context);

struct Started {
    AttemptId attempt{};
    std::uint64_t end = 0;
};

// A start received in a message, for the runtime: bound_start, then check;
// State "a move to this head is already held" when usable() already holds.
Result<Started> start_for(const saved::Membership& membership, const head::PublicHead& head,
                          const member::KeyBytes& own, const protocol::Checked& message,
                          crypto::ByteView start, std::uint64_t now);

// The rollback set holds, under the live room's head, a move that checks and
// leads from the live room to the room of the active head.
bool usable(const saved::Membership& membership, const PublicKeyPackage& package);

// A finished move another member sent (kind 16). In order: the state is a
// member's (State "not a member"); the move is 134 bytes (Malformed "a move
// is 134 bytes"); Move::check (its errors). Nothing when with_move leaves
// the rollback set as it was (a repeat, or a move that reaches less far than
// the one held); otherwise the state with the new set
// (Membership::with_rollback's errors) and its revision one higher.
Result<std::optional<saved::SavedState>> take_done(const saved::SavedState& state,
                                                   const PublicKeyPackage& package,
                                                   crypto::ByteView bytes);

}  // namespace relvo_core::moves
