// Which push wake-ups a sleeping device should hold with the relay, one per
// room it cares about, and the relay calls that bring what it holds to what
// it wants. Pure: it takes the membership and hands back a changed copy and
// the calls, which the device saves and sends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::wakes {

using RoomKey = crypto::ByteArray<33>;

struct Call {
    enum class Op : std::uint8_t { Register = 0, Delete = 1 };
    Op op = Op::Register;
    saved::Registration registration;
    bool operator==(const Call&) const = default;
};

struct Plan {
    saved::Membership membership;
    // Register calls first, then delete calls, each in the order made.
    std::vector<Call> calls;
};

// The room keys of the heads from the live room's up to the active head.
// State "the group's key package is malformed", "that head isn't on the room
// list", or room_at's error.
Result<std::vector<RoomKey>> wanted(const saved::Membership& membership);

// Fresh ids come from rng (the operating system's source in the device).
Result<Plan> plan(const saved::Membership& membership, const device::runtime::PushId& push,
                  crypto::RandomSource& rng);

// The membership with the call's registration confirmed, or none when the
// registration is gone, isn't being registered, or differs from the call.
// The membership's own check of the copy may fail.
Result<std::optional<saved::Membership>> registered(const saved::Membership& membership,
                                                   const Call& call);

// Whether a confirmed registration under this push identity holds for the
// head's room.
Result<bool> notice_ready(const saved::Membership& membership, const history::HeadId& head,
                          const device::runtime::PushId& push);

}  // namespace relvo_core::wakes
