// A member device's side of other devices' item reads. The approver takes
// the request-path messages sealed to this device, keeps the requests that
// wait for the person's decision, signs and seals the person's approve or
// decline, joins the signing attempts the requester starts, runs their
// rounds, and sends this device's piece of the sealed password's key to the
// requester. It also says, for every frame it produced, whether that frame
// may still leave (permits) and when it next needs the clock.
//
// It lives in the device state on the group-loop thread. Every operation
// takes the time in whole seconds since the Unix epoch; nothing here reads a
// clock, takes a lock or does any I/O.
//
// The piece: the canonical bytes of this device's partial decryption of the
// requester's sealed password, encrypted to the request's piece key with
// the request digest and the attempt id (64 bytes) as associated data, and
// carried in an attempt payload of kind 6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/attempt/attempt.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_core/request/request.hpp"

namespace relvo_core::approver {

// Bounds that keep a flood from other members small.
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxClosed = 64;
inline constexpr std::size_t kMaxStarts = 3;
// Every frame the approver writes, and every frame it reads.
inline constexpr std::size_t kFrameCap = 262'144;
// An attempt lasts at most this long after its start.
inline constexpr std::uint64_t kAttemptTime = 10;

using Digest = crypto::ByteArray<32>;
using AttemptId = crypto::ByteArray<32>;
// Byte 0: 0 for an answer frame, 1 for a frame of an attempt; bytes 1 to
// 32: the attempt id of an attempt frame (not read otherwise).
using AttemptTag = crypto::ByteArray<33>;

AttemptTag answer_tag() noexcept;
AttemptTag attempt_tag(const AttemptId& attempt) noexcept;

// The head a frame is taken under, as the approver reads it: the public
// head and this device's member key. A device holds no key share while it
// waits for its person, so everything but an approval takes this view; a
// head with its share converts to it.
class HeadView {
public:
    HeadView(const head::Head& head) noexcept  // NOLINT: a device's head is a view of itself
        : public_head_(&head.public_()), member_key_(head.member_key()) {}
    HeadView(const head::PublicHead& head, const member::KeyBytes& member_key) noexcept
        : public_head_(&head), member_key_(member_key) {}

    const head::PublicHead& public_() const noexcept { return *public_head_; }
    const member::KeyBytes& member_key() const noexcept { return member_key_; }

private:
    const head::PublicHead* public_head_;
    member::KeyBytes member_key_;
};

// The signing attempt this device runs for an approved request.
struct Active {
    attempt::Attempt attempt;
    protocol::Start start;
};

// A request this device approved, with its attempts.
struct Approval {
    // The attempt whose piece this device sent, and until when that piece
    // (and the attempt's rounds) may leave.
    std::optional<std::pair<AttemptId, std::uint64_t>> piece_sent;
    std::optional<Active> active;
    // The end of the active attempt: min(the request's expiry, its start +
    // 10 s).
    std::uint64_t deadline = 0;
    protocol::SignedRequest request;
    // The head the approval was given under, with this device's key share.
    head::Head head;
    // Every accepted start: attempt id → start digest.
    std::map<AttemptId, Digest> starts;
};

struct Asked {
    request::Request request;
};
struct Send {
    crypto::Bytes frame;
    Digest digest{};
    std::uint64_t deadline = 0;
    AttemptTag tag{};
};
struct Closed {
    protocol::Outcome outcome;
};
using Event = std::variant<Asked, Send, Closed>;
using Events = std::vector<Event>;

// Expired unless: expires ≥ made, now < expires, made ≤ now + 30, expires
// ≠ made and expires − made ≤ 60.
Result<void> check_fresh(const request::Request& request, std::uint64_t now);
// The request fresh as above; while an attempt is active, now < its
// deadline (Expired); the request's head and the approval's head are the
// given head (StaleState).
Result<void> check_fresh(const Approval& approval, const HeadView& head, std::uint64_t now);

class Approver {
public:
    Approver() = default;

    // Takes one frame of the room. Never fails: a frame that doesn't read,
    // isn't sealed to this device or that its handler refuses gives no
    // events and changes nothing, except that a failed or late signing
    // round ends its attempt.
    Events receive(crypto::ByteView frame, const HeadView& head,
                   const head::GroupRecord& record, const member::Identity& identity,
                   std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());

    // As receive, but reports why a frame gave nothing: the frame's read,
    // open and handler errors. A frame that isn't sealed to this device,
    // a hello and a kind the approver doesn't take give no events and no
    // error.
    Result<Events> handle(crypto::ByteView frame, const HeadView& head,
                          const head::GroupRecord& record, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());

    // The person approves the pending request: its approval frame (kind 2,
    // to the requester). A request already answered gives its first
    // answer's frame again, whatever its verdict. Otherwise, in order:
    // Expired (not pending, or not fresh); the request's verification at
    // the head; State "this share isn't this identity's"; WrongSealed (the
    // record's copy for the requester isn't the one the request names);
    // Replayed or Busy (the answered set); the signing and sealing errors.
    // The head is kept in the approval: it is moved from on success only.
    Result<crypto::Bytes> approve(const Digest& digest, head::Head&& head,
                                  const head::GroupRecord& record,
                                  const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng = crypto::os_random());

    // The person declines: the decline frame (kind 3, to the requester), or
    // the first answer's frame again. Expired when the request isn't
    // pending; Replayed or Busy; the signing and sealing errors.
    Result<crypto::Bytes> decline(const Digest& digest, const HeadView& head,
                                  const member::Identity& identity, std::uint64_t now,
                                  crypto::RandomSource& rng = crypto::os_random());

    // Drops what has expired at now.
    void tick(std::uint64_t now);
    // The earliest time tick has work; nothing when every map is empty.
    std::optional<std::uint64_t> next_deadline() const;
    // Whether a frame of the request with the attempt tag may still leave.
    bool permits(const Digest& digest, const AttemptTag& tag, std::uint64_t now) const;
    // Drops the request's pending, approval and kept-answer state.
    void forget(const Digest& digest);
    // Drops every approval with its signing attempt (the device is going
    // away and keeps no share); pending requests and kept answers stay.
    void drop_approvals() noexcept { approvals_.clear(); }

    // A hello (kind 8) sent now to the head's other members. Reads no
    // approver state.
    static Result<crypto::Bytes> hello(const HeadView& head, const member::Identity& identity,
                                       std::uint64_t now,
                                       crypto::RandomSource& rng = crypto::os_random());

    const std::map<Digest, protocol::SignedRequest>& pending() const noexcept { return pending_; }
    const std::map<Digest, Approval>& approvals() const noexcept { return approvals_; }
    const std::map<Digest, std::pair<std::uint64_t, crypto::Bytes>>& answers() const noexcept {
        return answers_;
    }
    const std::map<Digest, std::uint64_t>& closed() const noexcept { return closed_; }

    // The handlers of the request-path kinds, for a message already read
    // and opened (receive calls them after tick).
    Result<Events> on_request(const protocol::Checked& message, crypto::ByteView payload,
                              const HeadView& head, std::uint64_t now);
    Result<Events> on_start(const protocol::Checked& message, crypto::ByteView payload,
                            const HeadView& head, const member::Identity& identity,
                            std::uint64_t now, crypto::RandomSource& rng);
    Result<Events> on_round(const protocol::Checked& message, crypto::ByteView payload,
                            const HeadView& head, const head::GroupRecord& record,
                            const member::Identity& identity, std::uint64_t now,
                            crypto::RandomSource& rng);
    Result<Events> on_close(const protocol::Checked& message, crypto::ByteView payload,
                            const HeadView& head, std::uint64_t now);

private:
    // Signs the answer, seals it to the requester and keeps a copy until
    // the request expires.
    Result<crypto::Bytes> answer_frame(bool approve, const protocol::SignedRequest& request,
                                       const HeadView& head, const member::Identity& identity,
                                       crypto::RandomSource& rng);
    // The piece frame of an approval whose attempt holds the group
    // signature, with its deadline; nothing when there's no piece to send.
    Result<std::optional<std::pair<crypto::Bytes, std::uint64_t>>> piece_frame(
        Approval& approval, const HeadView& head, const head::GroupRecord& record,
        const member::Identity& identity, std::uint64_t now, crypto::RandomSource& rng);

    std::map<Digest, protocol::SignedRequest> pending_;
    std::map<Digest, Approval> approvals_;
    request::Answered answered_;
    std::map<Digest, std::pair<std::uint64_t, crypto::Bytes>> answers_;
    std::map<Digest, std::uint64_t> closed_;
    // The sealed passwords' capsules this device verified for its pieces:
    // each read of the same copy is checked once.
    CapsuleChecks checks_;
};

}  // namespace relvo_core::approver
