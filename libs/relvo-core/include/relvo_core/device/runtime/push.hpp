// The push-service request of one wake registration call, as the member
// device hands it to its transport.
#pragma once

#include <cstdint>

#include "quorix_core/keys.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/rooms/list.hpp"
#include "relvo_core/wakes/wakes.hpp"

namespace relvo_core::device::runtime {

// The request for the call at `now` (seconds). The push identity's first
// string is the device's push key, its second the payload. A registration
// is signed by the room key of the room it names, a deregistration carries
// the push service's withdrawal statement. Malformed "a push identity" for
// a key that isn't 33 bytes; State "a wake for a room off the room list";
// the errors of deriving the room's key.
Result<PushRequest> prepare(const rooms::RoomList& rooms,
                            const quorix_core::keys::PublicKeyPackage& package,
                            const wakes::Call& call, std::uint64_t now);

}  // namespace relvo_core::device::runtime
