// Member devices of the fixture group in one room, each over a store of
// its own that it loads from, as the group loop does: every write lands in
// the store before it is acknowledged, every secret comes from the store
// (the person approves each change), and a device can be restarted from
// what its store holds. The stores are the caller's: the core's in-memory
// store, or the helper's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "member_device.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/host/platform.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::test::device {

namespace ledger = relvo_core::device::ledger;

// An in-memory store holding fixture device `d` at the newest of the
// fixture's first `length` heads.
void fill_store(host::InMemoryPlatform& store, std::size_t d, std::size_t length = 1);

// The manifest a piece frame carries, if it is one, read as a member with
// that piece size reads it (signature checked), without opening a transfer.
std::optional<pieces::Manifest> manifest_in(crypto::ByteView frame, bool small_pieces);

struct ChangeRoom {
    struct Member {
        host::Platform* store = nullptr;
        // The fixture device, whose recovery secret opens its packages.
        std::size_t fixture = 0;
        std::optional<runtime::Device> device;
        std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
        std::shared_ptr<FakeConnection> connection;
        std::size_t seen = 0;
        // Every ask the device made, in order.
        std::vector<ledger::Ask> asked;
    };

    ManualClock clock;
    std::vector<Member> members;
    // The largest frame any member sent.
    std::size_t largest = 0;
    // The largest change message any member sent: its length when it went
    // whole, the length its manifest announced when it went in pieces.
    std::size_t largest_change = 0;
    // The manifests of the change messages that went in pieces.
    std::vector<pieces::Manifest> change_transfers;
    // Long messages go in small pieces, as on a channel that asks for them
    // (both ends agree: every member's outbox and receiving table).
    bool small_pieces = false;
    // Called once a frame has reached member `to`.
    std::function<void(std::size_t to, const crypto::Bytes& frame)> delivered;

    // Adds a member over the store, loaded from it.
    runtime::Device& add(host::Platform& store, std::size_t fixture_device);
    // The member's device made again from what its store holds, as after a
    // restart: what it kept only in memory is gone.
    void load(std::size_t m);
    runtime::Device& at(std::size_t m) { return *members[m].device; }

    void answer(std::size_t m, const ledger::Ask& ask);

    // One turn of every member; whether anything moved.
    bool pass();
    void note(const crypto::Bytes& frame);
    void settle();
    std::size_t purposes(std::size_t m, std::uint8_t purpose) const;
};

}  // namespace relvo_core::test::device
