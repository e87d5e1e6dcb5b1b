// Delivery bundles: what a current member hands a device that lacks the
// group's newer certified states. A bundle carries the certified history from
// a head the receiver can anchor to, the member's room list and rollback set,
// the newest head's group record (with the sealed group password) and the
// forward-share packages of the newest change. It goes to a joining device
// sealed to it alone (message kind 15), and to a member that fell behind
// inside the answer to its catch-up request (kind 13).
//
// The room list and the group record travel as bytes and are not read here:
// the receiver reads them only against heads it has verified, so it pays for
// parsing them after its history checks pass. Everything else is read and
// checked when the bundle is read.
//
// Byte layout (every length a u32, big-endian):
//   history        bytes (cap 622,667)    History::to_bytes
//   room list      bytes (cap 2,130,181)  as kept
//   rollback set   bytes (cap 1,337)      RollbackSet::to_bytes
//   group record   bytes (cap 131,072)    as kept
//   packages       bytes (cap 819,244)    count (u32, 0 to 10), then each
//                                         package's canonical CBOR as bytes
//                                         (cap 81,920), strictly ascending by
//                                         target identity
// Nothing follows; a bundle is at most 3,704,521 bytes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::delivery {

using pelu_types::types::certified_state::ForwardSharePackage;

inline constexpr std::size_t kMaxHistorySize = history::kMaxSize;
inline constexpr std::size_t kMaxRoomsSize = rooms::kMaxRoomListSize;
inline constexpr std::size_t kMaxRollbackSize = rooms::kMaxRollbackSize;
inline constexpr std::size_t kMaxRecordSize = 131'072;
inline constexpr std::size_t kMaxPackages = 10;
inline constexpr std::size_t kMaxPackageSize = 81'920;
// 4 + 10 × (4 + 81,920).
inline constexpr std::size_t kMaxPackagesSize = 819'244;
// The five fields at their caps, each with its four-byte length.
inline constexpr std::size_t kMaxSize = 3'704'521;

struct Bundle {
    // The bundle a current member hands a joining device, with its whole
    // history from its floor (carrying the floor's public state). In order:
    // State "only a current member delivers" (the membership is forked, or
    // has seen a newer head than it activated); Malformed "field too long"
    // for a group record over 131,072 bytes; the stored packages as
    // stored_packages() reads them; State "the floor isn't in the room
    // list"; the history's and the room list's writer errors. The
    // membership isn't changed.
    static Result<Bundle> of(const saved::Membership& membership, crypto::ByteView record,
                             std::span<const crypto::Bytes> packages);
    // The bundle that answers a catch-up request from a device holding
    // `head`: as of(), with a history from that head (without its state)
    // to the newest. State "the history doesn't reach that head" when the
    // head isn't on the room list between the floor and the newest head.
    static Result<Bundle> answering(const saved::Membership& membership,
                                    const history::HeadId& head, crypto::ByteView record,
                                    std::span<const crypto::Bytes> packages);

    // From a head the receiver holds (or whose public state it carries) to
    // the newest head.
    history::History history;
    // The member's room list in its byte form, unread.
    crypto::Bytes rooms;
    rooms::RollbackSet rollback;
    // The newest head's group record in its byte form, unread.
    crypto::Bytes record;
    // The packages of the change that made the newest head, strictly
    // ascending by target identity.
    std::vector<ForwardSharePackage> packages;

    // The layout above. Malformed "couldn't encode" for a record that can't
    // be written, or "a bundle is too large" past 3,704,521 bytes; the
    // history's writer's error is returned as it is.
    Result<crypto::Bytes> to_bytes() const;

    // In order, the first failure ending the read: "a bundle is too large"
    // before anything is read; each field's length ("truncated", "field too
    // long") and its reader's error (history, rollback set); "trailing
    // bytes" after the packages block; then inside the block "truncated", "a
    // bundle holds too many packages" (before any package is read), each
    // package's length and "a package", "trailing bytes"; finally "a
    // bundle's packages aren't sorted by owner".
    static Result<Bundle> from_bytes(crypto::ByteView bytes);

    // The child state of the history's last certificate or, with none, its
    // anchor state; null when the history carries neither.
    const history::ChildPublicState* newest() const noexcept;

    bool operator==(const Bundle&) const = default;
};

// The size cap given to the sealed delivery and to a catch-up answer.
inline constexpr std::size_t kMessageCap = 4'194'304;

// The bundle sealed to the receiving device alone as message kind 15, its
// context naming the newest head and the delivery tag (the joining device's
// redelivery challenge, else its admission's ceremony id). In order:
// Malformed "a bundle names no head"; State "the newest head doesn't hold
// that device" (the receiver isn't one of its participants); Malformed "a
// public state doesn't hash"; then the errors of to_bytes and of sealing.
Result<crypto::Bytes> seal(const Bundle& bundle, const crypto::ByteArray<32>& tag,
                           const member::KeyBytes& receiver, const member::Identity& identity,
                           crypto::RandomSource& rng);

// Stored forward-share packages (their canonical CBOR) read and put in the
// order a bundle carries them: Malformed "a package" for one that doesn't
// read back byte for byte, "a bundle holds too many packages" past ten, and
// "a bundle's packages aren't sorted by owner" when two share a target (a
// bundle holding them could never be read).
Result<std::vector<ForwardSharePackage>> stored_packages(std::span<const crypto::Bytes> stored);

}  // namespace relvo_core::delivery
