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
inline void fill_store(host::InMemoryPlatform& store, std::size_t d, std::size_t length = 1) {
    const auto& g = fixture::group();
    // An empty store takes revision 0 first.
    const auto state = member_state(length, 0);
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{state});
    writes.emplace_back(ledger::File{
        state.membership()->active_generation,
        ledger::Filed{crypto::SecretBytes(g.stored(length - 1, d)),
                           certified_record(length - 1),
                           fixture::stored_packages(static_cast<int>(length - 1))}});
    if (!store.run(std::move(writes))) throw std::runtime_error("a store that doesn't fill");
    store.set_identity(identity_of(d));
}

// The manifest a piece frame carries, if it is one, read as a member with
// that piece size reads it (signature checked), without opening a transfer.
inline std::optional<pieces::Manifest> manifest_in(crypto::ByteView frame, bool small_pieces) {
    struct Seen final : pieces::Check {
        std::optional<pieces::Manifest> manifest;
        pieces::Acceptance accept(const member::KeyBytes&, const pieces::Manifest& m) override {
            manifest = m;
            return pieces::Acceptance::Refuse;
        }
    } seen;
    pieces::Transfers transfers(small_pieces);
    if (frame.empty() || frame[0] != pieces::kPieceTag) return std::nullopt;
    (void)transfers.receive(frame, seen);
    return seen.manifest;
}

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
    runtime::Device& add(host::Platform& store, std::size_t fixture_device) {
        Member member;
        member.store = &store;
        member.fixture = fixture_device;
        members.push_back(std::move(member));
        load(members.size() - 1);
        return at(members.size() - 1);
    }
    // The member's device made again from what its store holds, as after a
    // restart: what it kept only in memory is gone.
    void load(std::size_t m) {
        auto& member = members[m];
        member.device.reset();
        auto stored = must(member.store->load());
        if (!stored.member) throw std::runtime_error("a store without a member");
        runtime::Config config{runtime::push::AtOnce{}, {}};
        config.relay_key[0] = 0x02;
        config.relay_key[1] = static_cast<std::uint8_t>(0x40 + m);
        member.device.emplace(must(runtime::Device::load(
            std::move(stored.member->state), std::move(stored.member->public_),
            stored.member->identity, clock.clock(), std::move(config), member.transport)));
        member.device->transfers = pieces::Transfers(small_pieces);
        // A new connection, on which the device joins the room again.
        member.connection = std::make_shared<FakeConnection>();
        member.seen = 0;
    }
    runtime::Device& at(std::size_t m) { return *members[m].device; }

    void answer(std::size_t m, const ledger::Ask& ask) {
        auto& member = members[m];
        member.asked.push_back(ask);
        if (ask.purpose != ledger::Ask::ChangeApproval && ask.purpose != ledger::Ask::Checkpoint &&
            ask.purpose != ledger::Ask::UpdateFromPackage)
            return;
        auto secret = member.store->secret(ask);
        if (auto* held = std::get_if<crypto::LockedSecret>(&secret)) {
            EXPECT_TRUE(at(m).secret(ask.id, crypto::SecretBytes(held->as_bytes())));
        } else if (ask.purpose == ledger::Ask::UpdateFromPackage) {
            const auto& recovery = fixture::group().devices[member.fixture].recovery;
            EXPECT_TRUE(at(m).secret(ask.id, crypto::SecretBytes(recovery.view())));
        } else {
            ADD_FAILURE() << "member " << m << " has no secret for purpose " << int(ask.purpose);
        }
    }

    // One turn of every member; whether anything moved.
    bool pass() {
        bool moved = false;
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto& device = at(m);
            for (auto& out : device.take()) {
                if (auto* run = std::get_if<runtime::output::Run>(&out)) {
                    EXPECT_TRUE(members[m].store->run(std::move(run->operation.writes)));
                    EXPECT_TRUE(device.done(run->operation.id));
                    moved = true;
                } else if (auto* ask = std::get_if<runtime::output::Ask>(&out)) {
                    answer(m, ask->ask);
                    moved = true;
                }
            }
            if (const auto* joining = std::get_if<runtime::connection::Joining>(&device.connection)) {
                device.connected(joining->join_number, members[m].connection);
                // A connection that opens starts the outbox afresh.
                device.outbox.small_pieces = small_pieces;
                moved = true;
            }
        }
        // What each member sends goes to every other member.
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto& device = at(m);
            for (int guard = 0; guard < 256 && !device.outbox.queue.empty(); ++guard) {
                *clock.ms = std::max(*clock.ms, device.outbox.next_send);
                device.flush();
            }
            auto& member = members[m];
            const auto& sent = *member.connection->room;
            while (member.seen < sent.size()) {
                const auto frame = sent[member.seen++];
                note(frame);
                moved = true;
                for (std::size_t other = 0; other < members.size(); ++other) {
                    if (other == m) continue;
                    at(other).frame(frame);
                    if (delivered) delivered(other, frame);
                }
            }
        }
        for (std::size_t m = 0; m < members.size(); ++m) at(m).tick();
        return moved;
    }
    void note(const crypto::Bytes& frame) {
        largest = std::max(largest, frame.size());
        constexpr auto kChange = static_cast<std::uint8_t>(protocol::MessageKind::Change);
        if (auto manifest = manifest_in(frame, small_pieces)) {
            if (manifest->route.kind != kChange) return;
            largest_change = std::max<std::size_t>(largest_change, manifest->total);
            change_transfers.push_back(std::move(*manifest));
        } else if (auto message = protocol::Unchecked::read(frame);
                   message && message->kind() == protocol::MessageKind::Change) {
            largest_change = std::max(largest_change, frame.size());
        }
    }
    void settle() {
        for (int i = 0, idle = 0; i < 400 && idle < 3; ++i) idle = pass() ? 0 : idle + 1;
    }
    std::size_t purposes(std::size_t m, std::uint8_t purpose) const {
        return static_cast<std::size_t>(
            std::ranges::count(members[m].asked, purpose, &ledger::Ask::purpose));
    }
};

}  // namespace relvo_core::test::device
