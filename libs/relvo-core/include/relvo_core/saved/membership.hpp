// The membership: everything a member device keeps about its group between
// runs. It says which heads the device knows (the room list and the
// certified history from its floor), which head its key material is active
// for, which numbered generations of secret material exist and what each is
// for, its part in a change under way, material waiting to activate, the
// live relay room, rooms to roll back through, evidence saved before it is
// checked, a fork it detected, its relay wake registrations and the
// device-name book. The key material itself is not here: the host keeps it
// per generation.
//
// Every operation that changes a membership works on a copy and hands the
// copy back only once check() has passed, so a membership that breaks an
// invariant never leaves this module. allocate(), retire() and
// drop_commitment() change a membership in place and run no check: they are
// the building blocks of the others.
//
// Byte layout (inside the saved state; integers big-endian; an optional
// field has one flag byte, 0 absent and 1 present):
//   next generation, active generation     u32, u32
//   active head, newest seen head          fixed 32, fixed 32
//   commitment flag                        u8; then parent, child, change
//                                          (fixed 32 each), stage (u8 1..3),
//                                          seal out (u8 0/1), attestation
//                                          (flag, bytes cap 4,096), prepared
//                                          at (u64), generation (flag, u32)
//   pending flag                           u8; then head (fixed 32),
//                                          generation (u32), ready (u8 0/1)
//   live room, live confirmed              fixed 32, u8 0/1
//   history                                bytes (cap 622,667)
//   room list                              bytes (cap 2,130,181)
//   rollback set                           bytes (cap 1,337)
//   checking slot                          flag; kind (u8), evidence (bytes
//                                          cap 3,708,649), context (bytes
//                                          cap 385)
//   fork tag                               u8: 0 none, 1 a fork, 2 a fork
//                                          with proof; parent, first, second
//                                          (fixed 32 each); proof (bytes cap
//                                          131,081, tag 2)
//   retiring                               u8 count (0 or 1), u32 each
//   registrations                          u8 count (≤ 130); each id (fixed
//                                          16), room key (fixed 33), push
//                                          first and second (bytes cap 1,024
//                                          each), status (u8 0..2)
//   book                                   the name book's own layout
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/activate/material.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::device::runtime {

// The push identity the host gives this device: two byte strings, equal when
// both are equal byte for byte.
struct PushId {
    crypto::Bytes first;
    crypto::Bytes second;

    bool operator==(const PushId&) const = default;
};

}  // namespace relvo_core::device::runtime

namespace relvo_core::saved {

using history::HeadId;

// A material generation names one set of this device's secret material at
// the host. These two never name material.
inline constexpr std::uint32_t kReservedGeneration = 0;
inline constexpr std::uint32_t kLastGeneration = 0xFFFF'FFFF;
inline constexpr bool is_reserved(std::uint32_t generation) noexcept {
    return generation == kReservedGeneration || generation == kLastGeneration;
}

inline constexpr std::size_t kMaxEvidenceSize = 3'708'649;
inline constexpr std::size_t kMaxContextSize = 385;
inline constexpr std::size_t kMaxAttestationSize = 4'096;
inline constexpr std::size_t kMaxPushSize = 1'024;
inline constexpr std::size_t kMaxRegistrations = 130;
// A change may be given up this long after it was prepared even when this
// device's seal signature went out: by then the change has failed for good.
inline constexpr std::uint64_t kSealOutHold = 86'400;

// Evidence from another device saved before it is verified: what it is
// (the kind byte is kept as given), the evidence as received and what the
// device needs to check it.
struct Checking {
    std::uint8_t kind = 0;
    crypto::Bytes evidence;
    crypto::Bytes context;

    bool operator==(const Checking&) const = default;
};

// The checking slot: a flag, then kind, evidence and context. Malformed
// "truncated", "a flag", "field too long".
Result<std::optional<Checking>> read_checking(wire::Reader& reader);
void write_checking(const std::optional<Checking>& checking, wire::Writer& writer);

// A flag byte, then four bytes when it is 1. Malformed "truncated", "a flag".
Result<std::optional<std::uint32_t>> read_optional_u32(wire::Reader& reader);
// A flag byte, then a u32 length of at most `cap` and the bytes when it is 1.
// Malformed "truncated", "a flag", "field too long".
Result<std::optional<crypto::Bytes>> read_optional_bytes(wire::Reader& reader, std::size_t cap);

// This device's part in one change of the group.
struct Commitment {
    static constexpr std::uint8_t kPrepared = 1;
    static constexpr std::uint8_t kSealed = 2;
    static constexpr std::uint8_t kAttested = 3;

    // The active head when the change was prepared.
    HeadId parent{};
    // The change's child state id, from this device's checkpoint.
    HeadId child{};
    // The change code's identifier of the change; only compared here.
    crypto::ByteArray<32> change{};
    std::uint8_t stage = kPrepared;
    // This device's seal signature for the change has gone out.
    bool seal_out = false;
    // Present exactly in stage 3.
    std::optional<crypto::Bytes> attestation;
    // Seconds since the Unix epoch.
    std::uint64_t prepared_at = 0;
    // Where this device's new share of the child is kept, while the change
    // may still produce one.
    std::optional<std::uint32_t> generation;

    bool operator==(const Commitment&) const = default;
};

// Material for a newer head that waits to become active.
struct Pending {
    HeadId head{};
    std::uint32_t generation = 0;
    // Received and checked against the head.
    bool ready = false;

    bool operator==(const Pending&) const = default;
};

// A relay wake registration for one room.
struct Registration {
    static constexpr std::uint8_t kDeleting = 0;
    static constexpr std::uint8_t kAsked = 1;
    static constexpr std::uint8_t kConfirmed = 2;

    crypto::ByteArray<16> id{};
    crypto::ByteArray<33> room_key{};
    // The two strings of the push identity it was made under.
    crypto::Bytes push_first;
    crypto::Bytes push_second;
    std::uint8_t status = kAsked;

    device::runtime::PushId push_id() const { return {push_first, push_second}; }

    bool operator==(const Registration&) const = default;
};

// A registration's own fields in the form the reader takes: push strings of
// at most 1,024 bytes (Malformed "a registration field is too large") and a
// known status (Malformed "a wake registration's status").
Result<void> check_registration(const Registration& registration);

// The caps of the membership's fields: each is the largest encoding of its
// field, so the largest membership is their sum.
namespace caps {
inline constexpr std::size_t kGenerations = 4 + 4;
inline constexpr std::size_t kHeads = 32 + 32;
inline constexpr std::size_t kCommitment =
    1 + 3 * 32 + 1 + 1 + (1 + 4 + kMaxAttestationSize) + 8 + (1 + 4);
inline constexpr std::size_t kPending = 1 + 32 + 4 + 1;
inline constexpr std::size_t kLiveRoom = 32 + 1;
inline constexpr std::size_t kHistory = 4 + history::kMaxSize;
inline constexpr std::size_t kRooms = 4 + rooms::kMaxRoomListSize;
inline constexpr std::size_t kRollback = 4 + rooms::kMaxRollbackSize;
inline constexpr std::size_t kChecking = 1 + 1 + (4 + kMaxEvidenceSize) + (4 + kMaxContextSize);
inline constexpr std::size_t kFork = 1 + 3 * 32 + 4 + forks::kMaxSize;
inline constexpr std::size_t kRetiring = 1 + 4;
inline constexpr std::size_t kRegistrations =
    1 + kMaxRegistrations * (16 + 33 + (4 + kMaxPushSize) * 2 + 1);
// Names, replace marks and removals of at most 100 devices each.
inline constexpr std::size_t kBook = (1 + names::kMaxDevices * (33 + 4 + names::kMaxNameSize)) +
                                     (1 + names::kMaxDevices * 33) +
                                     (1 + names::kMaxDevices * (33 + 1 + 8));
}  // namespace caps

inline constexpr std::size_t kMaxMembershipSize =
    caps::kGenerations + caps::kHeads + caps::kCommitment + caps::kPending + caps::kLiveRoom +
    caps::kHistory + caps::kRooms + caps::kRollback + caps::kChecking + caps::kFork +
    caps::kRetiring + caps::kRegistrations + caps::kBook;
static_assert(kMaxMembershipSize == 6'890'168);

// Whether a commitment may be given up now: it is prepared (stage 1), and
// either its seal signature is not out or a day has passed since it was
// prepared (a stored time near the end of the range never wraps round).
bool may_give_up(const Commitment& commitment, std::uint64_t now) noexcept;

struct Membership {
    // Every generation in use or retiring is below it.
    std::uint32_t next_generation = 1;
    std::uint32_t active_generation = 0;
    HeadId active{};
    // Always the last id of the room list.
    HeadId newest{};
    std::optional<Commitment> commitment;
    std::optional<Pending> pending;
    HeadId live_room{};
    bool live_confirmed = false;
    // From the floor (its anchor) to the newest head, without anchor state.
    history::History history;
    rooms::RoomList rooms;
    rooms::RollbackSet rollback;
    std::optional<Checking> checking;
    std::optional<forks::Fork> fork;
    // Only with a fork.
    std::optional<forks::Proof> fork_proof;
    // At most one.
    std::vector<std::uint32_t> retiring;
    // Ascending by id.
    std::vector<Registration> registrations;
    names::Book book;

    bool operator==(const Membership&) const = default;

    // The fields in layout order; the first reading error. The reader moves
    // past the membership and runs no invariant check.
    static Result<Membership> read(wire::Reader& reader);
    // The layout above, registrations in ascending id order whatever order
    // they are held in; Malformed "couldn't encode" when a nested record
    // can't be. The saved state writes a membership only once it passed
    // check().
    Result<void> write(wire::Writer& writer) const;
    // The first invariant the membership breaks. Every rule the reader
    // applies to a field is among them, with the reader's text, so a
    // membership that passes is written as bytes that read back equal.
    Result<void> check() const;
    static Result<Membership> checked(Membership membership);

    // The generations in use: the active one, the commitment's and the
    // pending one.
    std::set<std::uint32_t> material() const;

    // Questions; the membership is not changed.
    bool fits(const history::History& other) const;
    Result<head::PublicHead> head(const HeadId& id) const;
    // From the floor to the active head, both included, oldest first.
    std::vector<HeadId> path() const;
    Result<quorix_core::keys::PublicKeyPackage> group() const;
    Result<void> eligible_for_change(std::span<const member::KeyBytes> members,
                                     std::span<const member::KeyBytes> updated) const;
    // The active head loaded from its stored material, with the device's
    // head when `share_required` (certified_at's errors).
    Result<LoadedHead> check_active(const activate::Material& stored, bool share_required) const;
    // The same through `known` (certified_at's KnownHead).
    Result<LoadedHead> check_active(const activate::Material& stored, bool share_required,
                                    KnownHead& known) const;
    // The stored material of a generation is what the membership says it
    // is: the device's share at the active head, or at the ready pending
    // head; or, for the commitment's generation, a staged record of the
    // change's child with the device's checkpoint share of it.
    Result<void> check_secret(std::uint32_t generation, const activate::Material& stored,
                              const member::KeyBytes& own) const;

    // A change of the group.
    Result<std::pair<Membership, std::uint32_t>> prepare(const HeadId& child,
                                                         const crypto::ByteArray<32>& change,
                                                         std::uint64_t now) const;
    Result<Membership> seal_out() const;
    // The successor's barrier (its seal proof) checked against the change
    // this device prepared: stage 2.
    Result<Membership> sealed(const history::ChildPublicState& child,
                              const head::SealProof& barrier,
                              const head::SealStatement& parent_statement,
                              std::span<const history::ForwardSharePackage> packages) const;
    Result<Membership> attested(crypto::Bytes attestation) const;
    Result<Membership> discard(std::uint64_t now) const;

    // Material for newer heads.
    Result<std::pair<Membership, std::uint32_t>> reserve(const HeadId& head) const;
    Result<std::pair<Membership, std::optional<std::uint32_t>>> ready_room(
        const HeadId& head) const;
    // The pending material checked against its head: marked ready.
    Result<Membership> ready(const head::PublicHead& head, const activate::Material& stored,
                             const member::KeyBytes& own) const;
    Result<Membership> activate() const;
    Result<Membership> abandon_pending() const;
    Result<Membership> retired(std::uint32_t generation) const;

    // Heads seen and the live room.
    Result<Membership> seen(const history::VerifiedHistory& verified) const;
    Result<Membership> confirm_room(const HeadId& head) const;

    // Evidence, fork, rollback, book, wake registrations.
    Result<Membership> with_rollback(rooms::RollbackSet rollback) const;
    Result<Membership> fence(Checking checking) const;
    Result<Membership> clear_checking() const;
    Result<Membership> with_fork_proof(
        std::vector<history::SuccessorCertificate> certificates) const;
    Result<Membership> register_(Registration registration) const;
    Result<Membership> replace_registration(const crypto::ByteArray<16>& old_id,
                                            Registration registration) const;
    Result<Membership> unregistered(const crypto::ByteArray<16>& id) const;
    Result<Membership> with_book(names::Book book) const;

    // Building blocks, in place and unchecked.
    Result<std::uint32_t> allocate();
    void retire(std::uint32_t generation);
    void drop_commitment();
};

}  // namespace relvo_core::saved
