// An input a member device holds while it can't take it at once (a durable
// write is outstanding, or the app is away), taken again in arrival order
// once it can.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "crypto/bytes.hpp"

namespace relvo_core::device::runtime {

namespace input {
// A frame of the room.
struct Frame {
    crypto::Bytes bytes;
};
// The relay's answer to a side-band query.
struct Sideband {
    std::uint64_t query = 0;
    std::optional<crypto::Bytes> answer;
};
// The outcome of a push-service call.
struct Pushed {
    std::uint64_t call = 0;
    bool ok = false;
};
// The host's secret for a parked ask.
struct Secret {
    std::uint64_t id = 0;
    crypto::SecretBytes secret;
};
}  // namespace input

using Input = std::variant<input::Frame, input::Sideband, input::Pushed, input::Secret>;

}  // namespace relvo_core::device::runtime
