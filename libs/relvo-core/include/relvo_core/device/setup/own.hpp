// Who a device being set up is: what the host's platform hands back when it
// makes a new device's keys, and what a restarted setup loads. The member
// secret stays behind the identity and the relay secret with the host; the
// setup sees only their public halves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/bytes.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::device::setup {

struct Own {
    std::string name;
    // Signs and agrees keys for the device; shared with the host loop.
    std::shared_ptr<const member::Identity> identity;
    bool agent_host = false;
    // The compressed P-256 member key of the device.
    member::KeyBytes device_key{};
    // 0x02 and the x-only key of the device's relay key: what the relay
    // registers for it in its group's room.
    crypto::ByteArray<33> relay_key{};
};

}  // namespace relvo_core::device::setup
