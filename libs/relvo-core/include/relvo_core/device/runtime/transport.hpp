// What a device's state machine (a member, or a device being set up) asks
// of the relay. Every operation returns at once; what the relay answers
// later comes back into the group loop as events, so the state machine
// never waits on the network.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/rooms/finder.hpp"

namespace relvo_core::device::runtime {

// One push-service call for a wake registration, as the device prepared it.
struct PushRequest {
    enum class Call : std::uint8_t { Register, Deregister };

    Call call = Call::Register;
    // The device's 33-byte push key.
    crypto::ByteArray<33> device_key{};
    crypto::Bytes payload;
    // The push service's identity message (a registration) or its
    // unregistration message.
    crypto::Bytes message;
    // The room key's signature of the registration; registrations only.
    std::optional<crypto::ByteArray<64>> room_signature;

    bool operator==(const PushRequest&) const = default;
};

// One open relay room or setup channel.
class Connection {
public:
    virtual ~Connection() = default;
    // Frames that carry secrets are sent only inside the authority gate's
    // release.
    virtual Result<void> send(crypto::ByteView frame) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Joins the room as a signer; the connection, the room's frames and its
    // end come later with the join number.
    virtual Result<void> join(const rooms::Connect& room, std::uint64_t join_number) = 0;
    // Sends a side-band query on the connection it names (opening it with
    // the Connect it carries); its answer comes later under the query id.
    virtual Result<void> sideband(std::uint64_t query, const rooms::Op& op) = 0;
    // One push-service call, under the device's call number.
    virtual Result<void> push(std::uint64_t call, const PushRequest& request) = 0;
    // Opens a setup connection numbered `number` to the setup room with this
    // 16-byte id; its connection, frames and end come later under that
    // number, so frames of a connection the setup has since replaced are
    // told apart.
    virtual Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>& room) = 0;
};

}  // namespace relvo_core::device::runtime
