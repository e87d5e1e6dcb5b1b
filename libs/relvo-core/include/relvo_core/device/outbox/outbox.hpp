// Everything a member device sends into its group's room leaves through the
// outbox. A frame is queued with its pass: the conditions under which it may
// still leave. It leaves only if, under the authority gate's lock and at the
// moment of sending, the gate still allows its ticket, its deadline hasn't
// passed and what produced it still stands behind it; otherwise it is
// discarded, never sent late. Long messages are split into signed pieces
// when queued and kept to answer piece requests. Sending is paced at
// 262,144 bytes a second. Used only on the group loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/pieces/pieces.hpp"

namespace relvo_core::device::outbox {

inline constexpr std::size_t kSplitAbove = 196'608;
inline constexpr std::size_t kSmallSplitAbove = 40'960;
inline constexpr std::uint64_t kBytesPerSecond = 262'144;
// What an attestation counts for in pacing: its bytes are made at release.
inline constexpr std::uint64_t kAttestationWeight = 5'120;

using Hash = crypto::ByteArray<32>;

// The move attempt a frame belongs to.
struct MoveAttempt {
    std::uint64_t deadline = 0;
    Hash first{};
    Hash second{};
    Hash third{};
    bool operator==(const MoveAttempt&) const = default;
};

// An approval frame: the request's digest and the attempt tag (byte 0 is 0
// for an answer frame, 1 for a signing attempt's; then the attempt's id).
struct ApprovalOf {
    Hash digest{};
    crypto::ByteArray<33> attempt_tag{};
    bool operator==(const ApprovalOf&) const = default;
};

struct AnyPurpose {
    bool operator==(const AnyPurpose&) const = default;
};
// The id of the group change behind the frame.
struct ChangeOf {
    Hash id{};
    bool operator==(const ChangeOf&) const = default;
};

// In tag order: Any, Move, Change, Approval.
using Purpose = std::variant<AnyPurpose, MoveAttempt, ChangeOf, ApprovalOf>;

struct Pass {
    Purpose purpose = AnyPurpose{};
    authority::Ticket ticket;
    // Seconds; at or after it the frame is discarded.
    std::uint64_t until = 0;
    bool operator==(const Pass&) const = default;
};

// A frame waiting to leave. An empty body is this device's change
// attestation, made at release from the gate's attestation bytes.
struct Queued {
    crypto::Bytes body;
    Pass pass;
    bool operator==(const Queued&) const = default;
};

// A long message already split, kept until its pass's deadline to answer
// piece requests.
struct Kept {
    pieces::Sending sending;
    Pass pass;
};

// What still stands behind a frame at release, supplied by the device.
class Backing {
public:
    virtual ~Backing() = default;
    // The time now in seconds, read under the gate's lock.
    virtual std::uint64_t now() const = 0;
    // Whether the mover still holds this move attempt.
    virtual bool holds(const MoveAttempt& move, std::uint64_t now) const = 0;
    // The id of the device's change while it is Approving or Contributing.
    virtual std::optional<Hash> change_id() const = 0;
    // Whether the approver still permits the frame.
    virtual bool permits(const Hash& digest, const crypto::ByteArray<33>& attempt_tag,
                         std::uint64_t now) const = 0;
    // The attestation frame made from the gate's bytes by the change's
    // contributor or the reconciler; none when no change or reconciliation
    // is in progress. An error means it couldn't be made.
    virtual std::optional<Result<crypto::Bytes>> attestation_frame(crypto::ByteView attestation) = 0;
};

class Outbox {
public:
    // Queues the frame, split into pieces above the threshold. Errors: those
    // of pieces::Sending::create (a message over 4 MiB); nothing is queued.
    Result<void> push(crypto::Bytes frame, const pieces::Route& route, const Pass& pass,
                      const member::Identity& identity, std::uint64_t now_ms,
                      crypto::RandomSource& rng);
    // The next frame to try, or none while pacing holds or nothing is left.
    std::optional<Queued> next(std::uint64_t now_ms);
    // Queues the pieces a verified request asks for, when the asker may have
    // the transfer: it was sent to the asker, or to the whole group and the
    // asker is a member of the head.
    void answer(const pieces::PieceRequest& request, const member::KeyBytes& asker,
                const head::PublicHead& head, std::uint64_t now_ms);
    // Drops the long messages to this one member of this kind still kept,
    // with their frames not yet sent.
    void drop_kept_to(const member::KeyBytes& recipient, std::uint8_t kind);
    // A frame whose send failed goes back to the front, its pass unchanged.
    void put_back(Queued frame) { queue.push_front(std::move(frame)); }

    std::deque<Queued> queue;
    std::vector<Kept> kept;
    std::uint64_t next_send = 0;
    bool small_pieces = false;

private:
    void drop_expired_kept(std::uint64_t now_s);
};

enum class Released : std::uint8_t { Sent, Discarded };

// Decides and sends under the gate's lock, held until the frame is sent or
// discarded. A refused pass discards silently; a failed send is the error.
Result<Released> release(authority::Authority& authority, const Queued& frame, Backing& backing,
                         runtime::Connection& connection);

}  // namespace relvo_core::device::outbox
