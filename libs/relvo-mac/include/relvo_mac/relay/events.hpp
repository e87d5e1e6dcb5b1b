// What the relay threads tell the group loop, each event with the stamp of
// the transport it answers. The loop's inbox is the only way back into it;
// a frame it refuses (too many in flight, or the loop gone) ends the
// connection that carried it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "crypto/bytes.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/host/network.hpp"

namespace relvo_mac::relay {

class Events {
public:
    using Stamp = relvo_core::host::Stamp;
    using Connection = relvo_core::device::runtime::Connection;

    virtual ~Events() = default;
    // Each returns whether the loop took the event.
    virtual bool room_opened(const Stamp& stamp, std::uint64_t join,
                             std::shared_ptr<Connection> connection) = 0;
    virtual bool room_frame(const Stamp& stamp, crypto::Bytes frame) = 0;
    virtual bool room_closed(const Stamp& stamp, std::uint64_t join) = 0;
    virtual bool setup_opened(const Stamp& stamp, const crypto::ByteArray<16>& channel,
                              std::shared_ptr<Connection> connection) = 0;
    virtual bool setup_frame(const Stamp& stamp, const crypto::ByteArray<16>& channel,
                             crypto::Bytes frame) = 0;
    virtual bool setup_closed(const Stamp& stamp, const crypto::ByteArray<16>& channel) = 0;
    virtual bool sideband(const Stamp& stamp, std::uint64_t query,
                          std::optional<crypto::Bytes> answer) = 0;
};

}  // namespace relvo_mac::relay
