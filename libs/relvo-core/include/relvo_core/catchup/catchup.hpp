// Catch-up: a member that may lack certified states of its group asks the
// others for them. It sends a signed request naming the heads it holds; a
// current member that holds a newer certified history answers with a
// delivery bundle sealed to the asker alone (message kind 13).
//
// The asker keeps its recent requests in a Syncer, so that it accepts only
// answers to requests it really sent (and saves a matching answer as
// evidence before checking it). The answering side keeps per asker what it
// answered in an Answerer, so that a repeated request gets the same answer
// back and each asker gets at most one answer in 30 seconds.
//
// Request frame on the relay: the byte 0x53 ("S"), then the signed item
// (signer, body, signature) signed under "relvo.v1.sync". Body: path count
// (u8, 1 to 10), the path's head ids (fixed 32 each, floor first), the nonce
// (fixed 32), lacks_move (u8, 0 or 1). A body is at most 354 bytes, a frame
// at most 476.
//
// Answer (kind 13): context byte 13, the request's last path head, its
// nonce; payload the request's digest followed by the bundle's bytes.
//
// Times are seconds since the Unix epoch, passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/membership.hpp"
#include "relvo_core/signed/signed.hpp"

namespace relvo_core::catchup {

using history::HeadId;

inline constexpr std::string_view kSyncLabel = "relvo.v1.sync";
inline constexpr std::uint8_t kFrameByte = 0x53;
inline constexpr std::size_t kMaxPath = 10;
// 1 + 10 × 32 + 32 + 1.
inline constexpr std::size_t kMaxBodySize = 354;
// 1 + 33 + 4 + 354 + 4 + 80.
inline constexpr std::size_t kMaxFrameSize = 476;
// 1 + 10 × 32 + 32 + 32: the cap of a saved evidence context.
inline constexpr std::size_t kMaxContextSize = 385;
// How long a request waits for its answer, and how long an answer is
// remembered.
inline constexpr std::uint64_t kLifetime = 600;
// One answer per asker in this many seconds.
inline constexpr std::uint64_t kAnswerPause = 30;
inline constexpr std::size_t kMaxOutstanding = 4;
// Answers per asker that keep their sealed bytes.
inline constexpr std::size_t kMaxKeptAnswers = 4;
inline constexpr std::size_t kAnswerCap = protocol::kLargeFrameCap;

// A catch-up request. The last three fields are the parsed body of `item`.
struct Sync {
    signed_::SignedItem item;
    // The heads the asker holds, from its history's floor to its active head.
    std::vector<HeadId> path;
    // Fresh random bytes that name this request.
    crypto::ByteArray<32> nonce{};
    // The asker remembers a room without the move out of it.
    bool lacks_move = false;

    // A new signed request for this member's path (its floor to its active
    // head); lacks_move is set when its rollback set remembers a room
    // without the move out of it. Errors as for_path().
    static Result<Sync> create(const saved::Membership& membership,
                               const member::Identity& identity, crypto::RandomSource& rng);
    // A signed request for the path: State "a path a sync can't name" for no
    // head or more than ten; the nonce is drawn from rng; a signing failure
    // is returned as it is.
    static Result<Sync> for_path(std::vector<HeadId> path, bool lacks_move,
                                 const member::Identity& identity, crypto::RandomSource& rng);

    // A received request frame, in order: Malformed "not a sync" (empty, or
    // not 0x53 first); the signed item under a 354-byte body cap
    // ("truncated", "field too long"), nothing after it ("trailing bytes");
    // the signature (its State errors; the signer is not checked to be a
    // member here); the body ("truncated", "a sync's path", "a sync's flag",
    // "trailing bytes").
    static Result<Sync> read(crypto::ByteView frame);

    // 0x53 followed by the signed item.
    crypto::Bytes frame() const;
    // SHA-256 of the signed item's bytes (the frame without its first byte):
    // names the exact request an answer answers.
    crypto::ByteArray<32> digest() const;
    // What an answer is saved with: the path count (u8), the path, the nonce
    // and the digest; at most 385 bytes.
    crypto::Bytes context() const;

    bool operator==(const Sync&) const = default;
};

// A saved sync context read back.
struct Asked {
    std::vector<HeadId> path;
    crypto::ByteArray<32> nonce{};
    crypto::ByteArray<32> digest{};

    // Malformed "truncated", "a saved sync's path" (a count of 0 or above
    // 10), "trailing bytes".
    static Result<Asked> from_context(crypto::ByteView bytes);

    bool operator==(const Asked&) const = default;
};

// Whether a message context (kind 13, the request's last path head, its
// nonce) answers the request.
bool answers(const protocol::Context& context, const Sync& sync) noexcept;

// The asker's side: its outstanding requests, oldest first.
class Syncer {
public:
    struct Outstanding {
        Sync sync;
        std::uint64_t sent = 0;
    };

    // Makes a request and keeps it as outstanding (the runtime then sends
    // its frame): expired requests are dropped, and a fifth pushes the
    // oldest out. On an error of Sync::create nothing changes.
    Result<Sync> sync(const saved::Membership& membership, const member::Identity& identity,
                      std::uint64_t now, crypto::RandomSource& rng);

    // The outstanding request the message with this context answers (the
    // oldest that matches), or none. Expired requests are dropped first.
    std::optional<Sync> answered_by(const protocol::Context& context, std::uint64_t now);
    // For that request, the time until which an answer is accepted (its sent
    // time plus 600); none when no request matches.
    std::optional<std::uint64_t> answered_until(const protocol::Context& context,
                                                std::uint64_t now);

    // The time of the latest request sent; none before the first.
    std::optional<std::uint64_t> last_sync() const noexcept { return last_sync_; }
    // Forgets when the latest request went, so the next is due at once (a
    // new connection may have missed its answer); the requests stay
    // outstanding.
    void forget_last() noexcept { last_sync_.reset(); }
    const std::deque<Outstanding>& outstanding() const noexcept { return outstanding_; }

private:
    // Keeps a request sent at `now`: expired ones are dropped, and a fifth
    // pushes the oldest out.
    const Sync& keep(Sync sync, std::uint64_t now);
    void expire(std::uint64_t now);
    const Outstanding* match(const protocol::Context& context, std::uint64_t now);

    std::optional<std::uint64_t> last_sync_;
    std::deque<Outstanding> outstanding_;
};

// What an answering member hands out: its current head (its members and
// state id are used), that head's group record and the forward-share
// packages it stores, as Bundle::of takes them.
struct Delivers {
    const head::PublicHead& head;
    crypto::ByteView record;
    std::span<const crypto::Bytes> packages;
};

// One answer handed to an asker.
struct RememberedAnswer {
    crypto::ByteArray<32> nonce{};
    std::uint64_t answered_at = 0;
    // The sealed answer, until it is let go of; its nonce stays remembered
    // until it expires, so the request is never answered anew.
    std::optional<crypto::Bytes> sealed;

    bool operator==(const RememberedAnswer&) const = default;
};

struct Asker {
    // Oldest first.
    std::deque<RememberedAnswer> answers;
    // The last answer handed out, new or repeated; 0 for a new entry.
    std::uint64_t last_answered = 0;

    bool operator==(const Asker&) const = default;
};

// The answering side, per asker (entries are made only for members of the
// head passed at the time, and never removed).
class Answerer {
public:
    // None when there's nothing to send: this member is forked, not at its
    // newest head or not at the head passed; the request is its own, or from
    // a device that isn't a member of that head; the asker had an answer
    // within 30 seconds; the request was answered before and its bytes let
    // go of; or no head of the request's path is on the room list within
    // the history's reach. A repeated request gets the same sealed bytes.
    // Errors of Bundle::answering, Bundle::to_bytes and sealing are returned
    // and nothing is recorded.
    Result<std::optional<crypto::Bytes>> answer(const Sync& sync,
                                                const saved::Membership& membership,
                                                const Delivers& delivers,
                                                const member::Identity& identity, std::uint64_t now,
                                                crypto::RandomSource& rng);

    const std::map<member::KeyBytes, Asker>& askers() const noexcept { return askers_; }

private:
    std::map<member::KeyBytes, Asker> askers_;
};

}  // namespace relvo_core::catchup
