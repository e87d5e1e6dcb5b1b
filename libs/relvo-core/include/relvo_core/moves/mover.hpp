// One device's part in moving the group out of its live room. A signer
// accepts a move start (its own or one received), runs a FROST signing
// attempt over the room rotation with the start's other signers, and once
// the group signature is in, saves the move into its rollback set; only
// after that save does it tell the other members and the relay. Competing
// starts for one head are settled by attempt id: the lowest held one wins,
// and an attempt that failed stays failed until its start's end, so the
// same start can't be run again while a new one can.
//
// Move messages, sealed group messages of at most 256 KiB:
//   kind 14  to the start's other signers; context 14, target head, attempt
//            id; plaintext: the step byte, then for step 0 the start's item
//            and for step k ≥ 1 this device's signing round k.
//   kind 16  to the active head's other members; context 16, active head,
//            SHA-256 of the live room's key; plaintext: the 134-byte move.
//
// The Mover reads no clock (now is seconds since the Unix epoch) and draws
// its randomness from the source it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "relvo_core/attempt/attempt.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/moves/start.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::moves {

using pelu_types::types::keyshare::KeyShare;

inline constexpr std::size_t kMoveMessageCap = 262'144;
// A signer that hears nothing new for this long gives the attempt up.
inline constexpr std::uint64_t kRoundWait = 60;
inline constexpr std::size_t kMaxHeldStarts = 4;

// One sealed kind-14 message for the outbox, with what decides whether it
// may still leave (Mover::holds).
struct MoveOut {
    crypto::Bytes message;
    AttemptId attempt{};
    history::HeadId live{};
    history::HeadId target{};
    std::uint8_t step = 0;
    // The earlier of the start's end and the attempt's deadline.
    std::uint64_t expiry = 0;

    bool operator==(const MoveOut&) const = default;
};

struct Send {
    std::vector<MoveOut> frames;
};
// The saved state holding the new move, for the host to write.
struct Save {
    saved::SavedState state;
};
// The move is written: its side-band form for the relay and the kind-16
// message for the other members.
struct Done {
    crypto::ByteArray<kSidebandSize> sideband{};
    crypto::Bytes message;
};
using Step = std::variant<Send, Save, Done>;

// The kind-16 message of a move that leaves the room with key `live_key`:
// sealed to the readers under context 16, the active head and SHA-256 of
// that key. protocol::seal_within's errors.
Result<crypto::Bytes> done(const Move& move, const history::HeadId& head,
                           std::span<const member::KeyBytes> readers,
                           const crypto::ByteArray<33>& live_key, const member::Identity& identity,
                           crypto::RandomSource& rng);

// A running attempt to sign one move start.
struct Active {
    attempt::Attempt attempt;
    MoveStart start;
    Rooms rooms;
    std::uint64_t deadline = 0;
    // This device's sealed messages by step, kept to answer a repeat.
    std::map<std::uint8_t, crypto::Bytes> frames;
    // SHA-256 of every round plaintext received, by sender and step.
    std::map<std::pair<member::KeyBytes, std::uint8_t>, crypto::ByteArray<32>> received;
    // Repeats already answered with this device's frame of that step.
    std::set<std::pair<member::KeyBytes, std::uint8_t>> answered;
    // The last step this device sent.
    std::uint8_t round = 0;
};

class Mover {
public:
    // Starts a move to the active head with the signers (this device first,
    // t in all). In order: State "a move is still being saved", "not a
    // member"; the share is the head's (State "the share isn't one of the
    // active head's"; head::x_only's error); the notices are the head's and
    // complete (State "not every member's notice is held"); rooms() (its
    // errors); a random attempt id, a start ending now + 300 signed with the
    // held notices (MoveStart::sign's errors); accept().
    Result<Send> begin(const saved::SavedState& state, const head::PublicHead& head,
                       const KeyShare& share, const notice::Notices& notices,
                       std::vector<member::KeyBytes> signers, const member::Identity& identity,
                       std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());

    // Takes a start, this device's or a received one. In order: the share
    // check of begin; MoveStart::check (its errors); State "a move to this
    // head is already held"; an active attempt past its deadline or its
    // start's end fails; the same start as the active one gets this
    // device's step-1 message again (another start under its id: State "a
    // different start under one attempt id"); State "that move attempt
    // failed; a new one can follow"; the start is held (State "a different
    // start under one attempt id", "too many move starts for this head");
    // it must be the lowest held start out of the same live room (State
    // "that move start isn't held", "a lower move attempt is under way");
    // State "pelu refused the move" for the rotation intent; the attempt's
    // errors; State "a signing session finished before it started". On
    // success any other active attempt fails, and the messages of steps 0
    // (when this device is the starter) and 1 are sent.
    Result<Send> accept(const saved::Membership& membership, const head::PublicHead& head,
                        const KeyShare& share, const MoveStart& start,
                        const member::Identity& identity, std::uint64_t now,
                        crypto::RandomSource& rng = crypto::os_random());

    // A checked group message. Messages of other kinds, and rounds that
    // aren't for the active attempt or come from outside its signers, give
    // an empty list. In order: State "a move is still being saved"; State
    // "a message didn't open"; Malformed "a move round"; State "not a
    // member"; step 0 is bound_start and accept; a round past the deadline
    // or the start's end fails the attempt and is ignored; its round must be
    // its step (attempt::Attempt::round_of's errors; State "a move round
    // labelled as another"); a repeat gets this device's message of that
    // step once, another plaintext under one step is Conflict with the
    // sender's key; rooms() must be the attempt's (its errors; State "this
    // device's rooms changed during the move", which fails the attempt);
    // the attempt's take and outgoing errors. A process error fails the
    // attempt and gives an empty list. A finished attempt gives Send (when
    // rounds went out) and Save, or State "a finished move without its
    // signature", "a move signature isn't 64 bytes", Move::check's errors,
    // "the finished move wouldn't be saved", with_rollback's errors.
    Result<std::vector<Step>> receive(const saved::SavedState& state, const head::PublicHead& head,
                                      const KeyShare& share, const protocol::Checked& message,
                                      const member::Identity& identity, std::uint64_t now,
                                      crypto::RandomSource& rng = crypto::os_random());

    // The saved state with this sequence number was written: [Done]. State
    // "no move is being saved", "a save this move didn't ask for"; done()'s
    // errors, after which the move is still being saved.
    Result<std::vector<Step>> saved(std::uint64_t sequence, const head::PublicHead& head,
                                    const member::Identity& identity,
                                    crypto::RandomSource& rng = crypto::os_random());

    // Drop the active attempt, its id failed until its start's end.
    void retire();
    void fail() { retire(); }

    // The other signers that have sent less than the furthest step seen in
    // the attempt; nobody without an active attempt.
    std::vector<member::KeyBytes> silent(const member::KeyBytes& own) const;

    // Whether a move message with these marks may still leave.
    bool holds(const AttemptId& attempt, const history::HeadId& live,
               const history::HeadId& target, std::uint64_t expiry, std::uint64_t now) const;

    const std::optional<Active>& active() const noexcept { return active_; }
    bool saving() const noexcept { return saving_.has_value(); }

private:
    struct Saving {
        std::uint64_t sequence = 0;
        Move move;
        RoomAt live;
    };

    // Plaintext step ‖ data, sealed to the start's other signers.
    Result<crypto::Bytes> seal(const MoveStart& start, std::uint8_t step, crypto::ByteView data,
                               const member::Identity& identity, crypto::RandomSource& rng) const;
    MoveOut out(const Active& active, std::uint8_t step) const;
    // The active attempt, if any, is dropped and its id failed.
    void fail_active();
    Result<std::vector<Step>> round(const saved::SavedState& state, const head::PublicHead& head,
                                    const member::KeyBytes& sender, const AttemptId& attempt,
                                    std::uint8_t step, crypto::ByteView plaintext,
                                    crypto::ByteView frame,
                                    const member::Identity& identity, std::uint64_t now,
                                    crypto::RandomSource& rng);

    std::optional<Saving> saving_;
    std::optional<Active> active_;
    std::map<history::HeadId, std::vector<MoveStart>> held_;
    // Failed attempt ids, each until its start's end.
    std::map<AttemptId, std::uint64_t> failed_;
};

}  // namespace relvo_core::moves
