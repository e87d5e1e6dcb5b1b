// The requesting device's side of one item read. The requester makes the
// request and seals it to the group, collects the approvers' answers, starts
// signing attempts with a subset of the approvers, runs their rounds,
// collects and checks each signer's piece of the sealed password's key, and
// closes the request with a signed close. Once approved it opens the sealed
// group password with its own piece and the collected ones.
//
// The helper makes one requester per agent request, on that request's own
// thread, and drives it alone: it sends the first frame, calls tick every
// 250 ms and receive for every frame of the group's room, reads counted for
// its progress line, withdraws when it gives the request up, and calls open
// under the authority gate. Every operation takes the time in whole seconds
// since the Unix epoch and returns finished group-message frames, to be sent
// in order. Nothing here reads a clock, takes a lock or does any I/O.
//
// Attempt payload (kinds 5 and 6, big-endian):
//   attempt    fixed 32, the attempt's id
//   bytes      u32 length (at most 65,536), the signing round frame or the
//              encrypted piece
// Nothing may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_core/attempt/attempt.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/opening.hpp"
#include "relvo_core/protocol/records.hpp"
#include "relvo_core/request/request.hpp"
#include "ve_capsule/opening/opening.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::requester {

// A request lives a minute; an attempt at most ten seconds of it.
inline constexpr std::uint64_t kLifetime = 60;
inline constexpr std::uint64_t kAttemptTime = 10;
inline constexpr std::uint8_t kMaxAttempts = 3;
// Every frame the requester writes, and every frame it reads.
inline constexpr std::size_t kFrameCap = 262'144;
inline constexpr std::size_t kMaxPayloadBytes = 65'536;

using Frames = std::vector<crypto::Bytes>;
using AttemptId = crypto::ByteArray<32>;

// The attempt payload of the attempt and the bytes.
crypto::Bytes piece_payload(const AttemptId& attempt, crypto::ByteView bytes);

// An attempt payload as read.
struct AttemptPayload {
    AttemptId attempt{};
    crypto::Bytes bytes;

    // Malformed: "truncated" (under 36 bytes, or fewer than the length),
    // "field too long" (a length over 65,536), "trailing bytes".
    static Result<AttemptPayload> read(crypto::ByteView payload);
};

// This device at the head the request is made under: its share, and the
// group record that holds its sealed copy of the password.
struct HeadContext {
    const head::Head& head;
    const head::GroupRecord& record;
};

// How the request ended, or that it hasn't.
struct Outcome {
    enum class Kind : std::uint8_t { Open, Approved, Expired, Withdrawn, Declined };

    Kind kind = Kind::Open;
    // Declined: the decliners, ascending.
    std::vector<member::KeyBytes> decliners;

    bool operator==(const Outcome&) const = default;
};

// What the progress line counts.
struct Counted {
    // Approvals from members no attempt is barred from.
    std::uint64_t approved = 0;
    // The head's threshold less one (the requester signs too).
    std::uint64_t needed = 0;
    std::uint64_t declined = 0;
    // Attempts started, at least 1.
    std::uint64_t attempt = 1;
    // Whether an attempt runs.
    bool signing = false;

    bool operator==(const Counted&) const = default;
};

// One signing attempt of the requester.
struct Live {
    attempt::Attempt attempt;
    protocol::Start start;
    // min(the request's expiry, the attempt's start + 10 s).
    std::uint64_t deadline = 0;
    // The other signers' checked pieces.
    std::map<member::KeyBytes, ve_capsule::opening::Partial> pieces;
};

class Requester {
public:
    // Makes, signs and seals the request for the agent's read; returns the
    // requester and the request's frame (kind 1, to the head's other
    // members). In order: State "this identity isn't this head's member";
    // State "this device isn't a recipient"; the seal proof's error at the
    // head; Malformed "request too long" (over 65,536 bytes); the error
    // another device's decoder would give the request ("field too long",
    // "text is not UTF-8", "list too long", "a read our op would refuse"),
    // so that nothing is sent that no approver could read; the signing and
    // sealing errors. The one-time piece key, the request id and the
    // envelope's keys are drawn from rng.
    static Result<std::pair<Requester, crypto::Bytes>> create(
        const HeadContext& context, const action::Action& action, const request::Caller& caller,
        const member::Identity& identity, std::uint64_t now,
        crypto::RandomSource& rng = crypto::os_random());

    // Ends the request at its expiry, ends an attempt at its deadline
    // (barring the signers its silence blames) and starts the next attempt
    // when it can; returns the frames of a start.
    Result<Frames> tick(const HeadContext& context, const member::Identity& identity,
                        std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());

    // Takes one frame of the room (after tick). A frame that doesn't read,
    // isn't for this device or this request, or that its handler refuses
    // changes nothing and is dropped; only tick, the close and the sealing
    // of frames report errors.
    Result<Frames> receive(crypto::ByteView frame, const HeadContext& context,
                           const member::Identity& identity, std::uint64_t now,
                           crypto::RandomSource& rng = crypto::os_random());

    Counted counted(const HeadContext& context) const;

    // The withdrawn close while the request is open (then Withdrawn);
    // nothing once it has ended. A sealing failure changes nothing.
    Result<std::optional<crypto::Bytes>> withdraw(const HeadContext& context,
                                                  const member::Identity& identity,
                                                  crypto::RandomSource& rng = crypto::os_random());

    // Opens the approved read's sealed password into `out` and returns its
    // length. In order: State "nothing approved to open"; Expired or
    // StaleState unless the request is fresh at the context's head; State
    // "this device isn't a recipient", the seal proof's error; WrongSealed
    // when the copy isn't the one the request names; State "this device
    // key isn't the sealed password's recipient"; State "bad member key";
    // then this device's own piece and the opening's errors.
    Result<std::size_t> open(const HeadContext& context,
                             const ve_capsule::capsule::PrivateKey& device_key, std::uint64_t now,
                             std::span<std::uint8_t> out,
                             crypto::RandomSource& rng = crypto::os_random());

    // The last fresh hello of each member, for the helper's linger thread.
    protocol::Hellos hellos() const { return hellos_; }

    const Outcome& outcome() const noexcept { return outcome_; }

    // The capsule checks the pieces' checks and the opening go through. A
    // caller that runs one request after another may hand the last one's
    // checks to the next, so that the same sealed password is verified
    // once (CapsuleChecks takes only the exact inputs that verified).
    void use_checks(CapsuleChecks checks) noexcept { checks_ = std::move(checks); }
    CapsuleChecks take_checks() noexcept {
        CapsuleChecks out = std::move(checks_);
        checks_ = CapsuleChecks();
        return out;
    }
    const protocol::SignedRequest& request() const noexcept { return request_; }
    const crypto::ByteArray<32>& digest() const noexcept { return digest_; }
    const std::optional<Live>& live() const noexcept { return live_; }
    const std::optional<Live>& done() const noexcept { return done_; }
    const std::set<member::KeyBytes>& excluded() const noexcept { return excluded_; }
    const std::vector<std::set<member::KeyBytes>>& tried() const noexcept { return tried_; }
    std::uint8_t attempts() const noexcept { return attempts_; }

    Requester(Requester&&) noexcept = default;
    Requester& operator=(Requester&&) noexcept = default;
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;
    ~Requester() = default;  // the piece secret wipes itself

private:
    Requester(protocol::SignedRequest request, std::vector<member::KeyBytes> readers,
              crypto::Bytes request_frame, crypto::p256::PrivateKey piece_secret,
              const member::KeyBytes& own_key);

    // Expired unless the request is within its life at now; StaleState
    // unless the context is at the request's head.
    Result<void> fresh_at(const HeadContext& context, std::uint64_t now) const;
    Result<crypto::Bytes> seal(protocol::MessageKind kind,
                               std::span<const member::KeyBytes> readers, crypto::ByteView payload,
                               const HeadContext& context, const member::Identity& identity,
                               crypto::RandomSource& rng) const;
    // The other signers of an attempt.
    std::vector<member::KeyBytes> others_of(const Live& live) const;

    Result<Frames> maybe_start(const HeadContext& context, const member::Identity& identity,
                               std::uint64_t now, crypto::RandomSource& rng);
    Result<Frames> answer(const protocol::Checked& message, crypto::ByteView payload,
                          const HeadContext& context, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng);
    Result<Frames> round(const protocol::Checked& message, crypto::ByteView payload,
                         const HeadContext& context, const member::Identity& identity,
                         std::uint64_t now, crypto::RandomSource& rng);
    Result<Frames> piece(const protocol::Checked& message, crypto::ByteView payload,
                         const HeadContext& context, const member::Identity& identity,
                         std::uint64_t now, crypto::RandomSource& rng);
    Result<Frames> finish(const HeadContext& context, const member::Identity& identity,
                          crypto::RandomSource& rng);
    Result<crypto::Bytes> send_close(const protocol::Close& close, const HeadContext& context,
                                     const member::Identity& identity, crypto::RandomSource& rng);

    std::optional<Live> live_;
    std::optional<Live> done_;
    protocol::SignedRequest request_;
    std::vector<member::KeyBytes> readers_;
    crypto::Bytes request_frame_;
    std::vector<protocol::Answer> approvals_;
    std::vector<std::set<member::KeyBytes>> tried_;
    std::optional<crypto::Bytes> close_frame_;
    Outcome outcome_;
    crypto::ByteArray<32> digest_{};
    std::map<member::KeyBytes, protocol::Answer> declines_;
    std::set<member::KeyBytes> excluded_;
    protocol::Hellos hellos_;
    std::optional<crypto::p256::PrivateKey> piece_secret_;
    // The sealed password's capsule, verified once for the pieces' checks,
    // this device's own piece and the opening.
    CapsuleChecks checks_;
    member::KeyBytes own_key_{};
    std::uint8_t attempts_ = 0;
};

}  // namespace relvo_core::requester
