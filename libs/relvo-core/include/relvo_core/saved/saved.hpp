// The saved state: the whole persistent group state of one device, which the
// helper seals into its state file. It says where the device stands (an
// unfinished pairing, a device joining an existing group, or a member) and
// carries a revision that every transition raises by one, so a reader can
// tell whether a state changed since it was read.
//
// Everything here is a plain value: a transition takes the state it starts
// from (unchanged) and returns a new one that has passed check(), or an
// error. Nothing reads a clock or touches storage.
//
// Byte layout (integers big-endian; at most 6,890,178 bytes):
//   version 1                        u8
//   revision                         u64
//   lifecycle tag                    u8: 1 pairing, 2 joining, 3 member
//   pairing                          generation (u32)
//   joining                          generation (u32), enrolment, confirmed
//                                    at (u64), checking slot
//   member                           the membership's layout
// Enrolment (at most 65,536 bytes):
//   admission transcript             bytes (cap 65,536), its one encoding
//   hello key                        fixed 33
//   kind                             u8: 1 approver, 2 agent host
//   recovery descriptor              bytes (cap 16,384)
//   binding                          flag, bytes (cap 80)
//   setup                            flag, bytes (cap 65,536): its one
//                                    encoding under the admission's epoch
//   challenge                        flag, fixed 32
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_admission/enrollee.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/saved/membership.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::saved {

inline constexpr std::uint8_t kSavedVersion = 1;
// Version, revision and lifecycle tag.
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxSavedSize = kHeaderSize + kMaxMembershipSize;
static_assert(kMaxSavedSize == 6'890'178);
inline constexpr std::size_t kMaxEnrolmentSize = 65'536;
inline constexpr std::size_t kMaxAdmissionSize = 65'536;
inline constexpr std::size_t kMaxDescriptorSize = 16'384;
inline constexpr std::size_t kMaxBindingSize = 80;
inline constexpr std::size_t kMaxSetupSize = 65'536;

// What a joining device keeps about its admission.
struct Enrolment {
    pelu_admission::enrollee::EnrolleeAdmission admission;
    // As the admitting device sent it in its hello.
    crypto::ByteArray<33> hello_key{};
    names::DeviceKind kind = names::DeviceKind::Approver;
    crypto::Bytes recovery_descriptor;
    // The consent-binding signature this device sent (DER).
    std::optional<crypto::Bytes> binding;
    // The reconfiguration setup this device accepted.
    std::optional<pelu_admission::reconfigure_setup::ReconfigureSetup> setup;
    // The challenge of this device's last redelivery request.
    std::optional<crypto::ByteArray<32>> challenge;

    bool operator==(const Enrolment&) const = default;

    // Malformed "truncated", "field too long", "an unknown device kind", "a
    // flag", or the error of the admission's or the setup's reader.
    static Result<Enrolment> read(wire::Reader& reader);
    // Malformed "an admission transcript doesn't encode", "a setup too large
    // to encode".
    Result<void> write(wire::Writer& writer) const;
};

struct Pairing {
    // Where the pairing keeps this device's secret material.
    std::uint32_t generation = 1;

    bool operator==(const Pairing&) const = default;
};

struct Joining {
    std::uint32_t generation = 1;
    Enrolment enrolment;
    // When the device confirmed its admission (seconds); never changed.
    std::uint64_t confirmed_at = 0;
    // A received delivery saved before it is checked.
    std::optional<Checking> checking;

    bool operator==(const Joining&) const = default;
};

struct Member {
    Membership membership;

    bool operator==(const Member&) const = default;
};

using Lifecycle = std::variant<Pairing, Joining, Member>;

struct Loaded;

struct SavedState {
    Lifecycle lifecycle;
    std::uint64_t revision = 1;

    bool operator==(const SavedState&) const = default;

    // Malformed "a saved state is too large" (before anything is read),
    // "truncated", "unknown saved state version", "unknown lifecycle",
    // "trailing bytes", the nested readers' errors; then check()'s.
    static Result<SavedState> from_bytes(crypto::ByteView bytes);
    // check()'s error, the nested writers', or "a saved state is too large".
    Result<crypto::Bytes> to_bytes() const;
    // The first rule the state breaks.
    Result<void> check() const;
    // What the helper keeps at start: an unfinished pairing never survives a
    // restart; a member's prepared change is given up when its seal
    // signature isn't out or a day has passed since it was prepared. The
    // revision rises only when the state changed.
    Result<Loaded> load(std::uint64_t now) const;

    // A joining device.
    static Result<SavedState> enrolling(Enrolment enrolment, std::uint64_t confirmed_at);
    Result<SavedState> bound(crypto::Bytes binding) const;
    Result<SavedState> set_up(pelu_admission::reconfigure_setup::ReconfigureSetup setup) const;
    Result<SavedState> challenged(const crypto::ByteArray<32>& challenge) const;
    Result<SavedState> fence_delivery(Checking checking) const;
    Result<SavedState> with_enrolment(Enrolment enrolment, std::optional<Checking> checking) const;

    // Becoming a member.
    Result<SavedState> founded(const head::PublicHead& founding) const;
    Result<SavedState> enrolled(history::History history, rooms::RoomList rooms,
                                rooms::RollbackSet rollback) const;

    // The membership of a member's state, or null.
    const Membership* membership() const noexcept;
};

// What load leaves: the state to keep (none when it is given up) and the
// generations whose secret material the host wipes.
struct Loaded {
    std::optional<SavedState> state;
    std::vector<std::uint32_t> wipe;
};

}  // namespace relvo_core::saved
