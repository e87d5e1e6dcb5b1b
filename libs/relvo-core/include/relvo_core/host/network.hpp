// The relay as the host provides it, and the stamp that ties its answers to
// the transport that asked. The group loop hands each runtime it holds a
// transport with a stamp of its own (the loop's random id and a number
// counted up per runtime); answers carry the stamp back, and one with
// another stamp than the current one is dropped, so an answer meant for a
// runtime the loop has since let go never reaches its successor.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "crypto/bytes.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/rooms/finder.hpp"

namespace relvo_core::host {

struct Stamp {
    crypto::ByteArray<16> loop{};
    std::uint64_t transport = 0;

    bool operator==(const Stamp&) const = default;
};

// Called on the group-loop thread; each operation returns at once and the
// host's relay threads deliver the answers as events.
class Network {
public:
    virtual ~Network() = default;

    virtual Result<void> join(const Stamp& stamp, const rooms::Connect& room,
                              std::uint64_t join_number) = 0;
    virtual Result<void> sideband(const Stamp& stamp, std::uint64_t query, const rooms::Op& op) = 0;
    // This host keeps its agent host connected and refuses every call with
    // State "an agent host stays connected".
    virtual Result<void> push(const Stamp& stamp, std::uint64_t call,
                              const device::runtime::PushRequest& request) = 0;
    virtual Result<void> setup(const Stamp& stamp, std::uint64_t number,
                               const crypto::ByteArray<16>& room) = 0;
};

// A transport that passes each call to the network with its stamp.
class Stamped final : public device::runtime::Transport {
public:
    Stamped(std::shared_ptr<Network> network, const Stamp& stamp)
        : network_(std::move(network)), stamp_(stamp) {}

    const Stamp& stamp() const noexcept { return stamp_; }

    Result<void> join(const rooms::Connect& room, std::uint64_t join_number) override {
        return network_->join(stamp_, room, join_number);
    }
    Result<void> sideband(std::uint64_t query, const rooms::Op& op) override {
        return network_->sideband(stamp_, query, op);
    }
    Result<void> push(std::uint64_t call, const device::runtime::PushRequest& request) override {
        return network_->push(stamp_, call, request);
    }
    Result<void> setup(std::uint64_t number, const crypto::ByteArray<16>& room) override {
        return network_->setup(stamp_, number, room);
    }

private:
    std::shared_ptr<Network> network_;
    Stamp stamp_;
};

}  // namespace relvo_core::host
