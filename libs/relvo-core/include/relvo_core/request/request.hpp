// The item-read request: what every device of the group sees when an agent
// asks for an item. What is to be read, by which program, from which
// device, under which group state, until when, and where the approvers'
// pieces of the password key must go. The requester builds it once, signs
// it and sends it sealed to the group; every approver decodes it, shows it
// and signs an answer that names its digest.
//
// Byte form (big-endian; "text" is a u32 length and that many bytes of
// UTF-8, through the core's wire codec):
//   version    u8, 1
//   id         fixed 32
//   made       u64 seconds
//   expires    u64 seconds
//   action     u8, 1 (a read)
//   read       u8 form: 1 reference text (cap 4096)
//                       2 item text (4096), fields list (2048 × 4096),
//                         vault u8 0 | 1 and text (4096), reveal u8 0 | 1
//   caller     program text (4096), folder text (4096), chain list (16 × 4096)
//   requester  fixed 33, the requesting device's member key
//   head       fixed 32, the head the request was made under
//   sealed     fixed 32, digest of the requester's own sealed password
//   piece_key  fixed 33, the one-time key the pieces are encrypted to
// The last two are written only when the request carries them and are
// always required when reading: every request that crosses between devices
// has them. The record has no length of its own and no end check; it is
// always carried inside a length-prefixed field of a larger record, which
// refuses trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::request {

inline constexpr std::string_view kDigestTag = "relvo.v1.request";
// Cap of every text in the record.
inline constexpr std::size_t kMaxText = 4096;
inline constexpr std::size_t kMaxFields = 2048;
inline constexpr std::size_t kMaxChain = 16;

// The asking program as the helper describes it. The core shows these texts
// to approvers as they are and checks nothing in them beyond their caps.
struct Caller {
    // The program's path.
    std::string program;
    // Its working folder ("unknown" when the helper cannot find it).
    std::string folder;
    // The programs that started it.
    std::vector<std::string> chain;

    bool operator==(const Caller&) const = default;
};

// Where the approvers' pieces go, and which sealed password they open.
struct Opening {
    crypto::ByteArray<32> sealed{};
    crypto::ByteArray<33> piece_key{};

    bool operator==(const Opening&) const = default;
};

struct Request {
    static constexpr std::uint8_t kVersion = 1;
    // The only action, a read.
    static constexpr std::uint8_t kAction = 1;

    // Drawn from the operating system's random source; unique per request.
    crypto::ByteArray<32> id{};
    // Whole seconds since the Unix epoch.
    std::uint64_t made = 0;
    std::uint64_t expires = 0;
    action::Read read;
    Caller caller;
    crypto::ByteArray<33> requester{};
    crypto::ByteArray<32> head{};
    // Absent only on a request that never leaves its maker.
    std::optional<Opening> opening;

    // The byte form. Stops the program for a field beyond 32-bit framing;
    // records within their caps never come near it.
    crypto::Bytes encode() const;
    // One record at the reader's position; the reader is left after it.
    // Malformed with "truncated", "unknown request version", "unknown
    // action", "unknown read", "bad vault flag", "bad reveal flag", "field
    // too long", "text is not UTF-8", "list too long", or "a read our op
    // would refuse" when the read does not survive the agent-side parser
    // unchanged.
    static Result<Request> decode(wire::Reader& reader);
    // The tagged hash under "relvo.v1.request" of the encoding: the name
    // by which approvals, declines, starts and closes refer to the request.
    crypto::ByteArray<32> digest() const;

    bool operator==(const Request&) const = default;
};

// The group's taproot output point: the group verifying key with even y,
// plus t·G where t is the "TapTweak" tagged hash of its x (no script tree).
// Not normalised to even y; callers take the x-only or compressed form they
// need. Frost when the group key is the identity or the tweak is not below
// the group order (which BIP-341 refuses rather than reduces).
Result<crypto::secp256k1::Point> record_key(const quorix_core::keys::PublicKeyPackage& package);

// The requests this device has answered, each until it expires, so that it
// answers none twice. At most 1024 are remembered.
class Answered {
public:
    static constexpr std::size_t kCapacity = 1024;

    // Drops every entry expired at `now` (expires ≤ now), then remembers
    // the request until its expiry. Replayed when it is still remembered,
    // Busy when 1024 unexpired entries are held; either leaves the set as it
    // was but for the dropped entries.
    Result<void> insert(const Request& request, std::uint64_t now);

    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::map<crypto::ByteArray<32>, std::uint64_t> entries_;
};

}  // namespace relvo_core::request
