// A relay kept in memory for several group loops in one process. Each loop
// (or a bare setup) has its own end, a Network whose answers wait in the
// end's queue of events until the test hands them over. Setup channels
// open at once and meet by room: the second channel on a room is joined
// with the first; frames pass in order to the other side, and a frame sent
// while nobody else is in the room is lost; an end that leaves its channel
// has the other side closed. Group rooms are
// met by the room's output key: a frame goes to every other end joined to
// the room. Side-band queries are answered from each end's script, or not
// at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "relvo_core/host/event.hpp"
#include "relvo_core/host/network.hpp"

namespace relvo_core::test::loop {

class MemoryRelay;

class RelayEnd final : public host::Network {
public:
    explicit RelayEnd(MemoryRelay* relay) : relay_(relay) {}

    Result<void> join(const host::Stamp& stamp, const rooms::Connect& room,
                      std::uint64_t join_number) override;
    Result<void> sideband(const host::Stamp& stamp, std::uint64_t query, const rooms::Op&) override;
    Result<void> push(const host::Stamp&, std::uint64_t,
                      const device::runtime::PushRequest&) override;
    Result<void> setup(const host::Stamp& stamp, std::uint64_t number,
                       const crypto::ByteArray<16>& room) override;

    // What the relay has for this end, oldest first.
    std::deque<host::Event> events;
    // Side-band answers, in order.
    std::deque<std::optional<crypto::Bytes>> script;
    std::size_t queries = 0;
    // Setup channels asked for, with their rooms.
    std::vector<std::pair<std::uint64_t, crypto::ByteArray<16>>> setups;
    // Frames sent on setup channels: when and how long.
    std::vector<std::pair<std::uint64_t, std::size_t>> setup_sent;

private:
    MemoryRelay* relay_;
};

class MemoryRelay {
public:
    explicit MemoryRelay(std::function<std::uint64_t()> clock) : clock_(std::move(clock)) {}

    std::shared_ptr<RelayEnd> end();

    struct SetupEnd {
        RelayEnd* end = nullptr;
        host::Stamp stamp;
        std::uint64_t number = 0;
    };
    struct RoomEnd {
        RelayEnd* end = nullptr;
        host::Stamp stamp;
        std::uint64_t join = 0;
    };

    void setup(const SetupEnd& at, const crypto::ByteArray<16>& room);
    void join(const RoomEnd& at, const crypto::ByteArray<32>& room);
    void setup_send(const SetupEnd& from, crypto::ByteView frame);
    // The end let go of its setup channel: the other side hears it closed.
    void setup_leave(RelayEnd* end, std::uint64_t number);
    void room_send(const RoomEnd& from, const crypto::ByteArray<32>& room, crypto::ByteView frame);

    std::size_t room_frames = 0;

private:
    std::function<std::uint64_t()> clock_;
    std::vector<std::shared_ptr<RelayEnd>> ends_;
    std::map<crypto::ByteArray<16>, std::vector<SetupEnd>> setup_rooms_;
    std::map<std::pair<RelayEnd*, std::uint64_t>, SetupEnd> peers_;
    std::map<crypto::ByteArray<32>, std::vector<RoomEnd>> rooms_;
};

class SetupConnection final : public device::runtime::Connection {
public:
    SetupConnection(MemoryRelay* relay, MemoryRelay::SetupEnd at) : relay_(relay), at_(at) {}
    Result<void> send(crypto::ByteView frame) override;

private:
    MemoryRelay* relay_;
    MemoryRelay::SetupEnd at_;
};

class RoomConnection final : public device::runtime::Connection {
public:
    RoomConnection(MemoryRelay* relay, MemoryRelay::RoomEnd at, const crypto::ByteArray<32>& room)
        : relay_(relay), at_(at), room_(room) {}
    Result<void> send(crypto::ByteView frame) override;

private:
    MemoryRelay* relay_;
    MemoryRelay::RoomEnd at_;
    crypto::ByteArray<32> room_;
};

}  // namespace relvo_core::test::loop
