// A membership change with this Mac as one of its contributors, its device
// over the helper's own store (a real state file and the armed secrets)
// beside two members over the core's in-memory store: the helper restarts
// part-way through the change, after its seal, and the change still ends
// with every member at the new head.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "arming_fixture.hpp"
#include "change_room.hpp"
#include "join_fixture.hpp"
#include "relvo_mac/presence/presence.hpp"

namespace relvo_mac::presence {
namespace {

using namespace relvo_mac::arming::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace core = relvo_core;
namespace ledger = relvo_core::device::ledger;
using core::saved::Commitment;

// The helper as launchd starts it over the state folder: its own saved
// state and armed store, empty until it loads the file and the app arms it.
struct Helper {
    std::shared_ptr<state::Shared> saved = std::make_shared<state::Shared>();
    std::shared_ptr<armed::Store> armed = std::make_shared<armed::Store>();
    std::unique_ptr<MacStore> store;

    Helper(const Folder& f, const core::test::device::ManualClock& clock)
        : store(std::make_unique<MacStore>(f.dir.path(), saved, armed)) {
        store->now = [clock] { return clock.now_s(); };
    }

    // The app arms every secret the file holds sealed, opened as given.
    void arm(const std::map<armed::Slot, crypto::Bytes>& plain) {
        ASSERT_TRUE(arming::take_key(*saved, *armed, arming_a().key));
        const auto want = arming::wanted(*state::lock(*saved));
        ASSERT_TRUE(want);
        const auto handed = arming::sealed(*saved, *armed);
        ASSERT_TRUE(handed);
        std::vector<crypto::Bytes> opened;
        for (const auto& w : want->slots) opened.push_back(plain.at(w.slot));
        std::vector<arming::Event> told;
        CaptureStderr();
        const auto armed_count = arming::arm(*saved, *armed, [&](arming::Event e) { told.push_back(e); },
                                             handed->ticket, locked_all(opened));
        GetCapturedStderr();
        ASSERT_TRUE(armed_count);
        ASSERT_EQ(*armed_count, opened.size());
    }

    // The saved state the file now holds.
    core::saved::SavedState on_file() {
        return std::get<state::State>(state::lock(*saved)->form()).saved();
    }
};

std::map<armed::Slot, crypto::Bytes> founding_secrets() {
    std::map<armed::Slot, crypto::Bytes> out;
    for (const auto slot : {armed::Slot{K::Device, 0}, {K::Recovery, 0}, {K::Share, 5}})
        out.emplace(slot, plain(slot));
    return out;
}

struct Restart {
    const char* when;
    // The member restarts once its commitment is sealed, with the barrier
    // on file; otherwise once its seal signature is out.
    bool sealed;
};

TEST(MacStoreChange, AMemberRestartedAfterItsSealFinishesTheChange) {
    const Restart cases[] = {
        {"after its seal signature went out", false},
        {"after the sealed record and its barrier were saved", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        namespace cd = core::test::device;
        cd::ChangeRoom room;
        *room.clock.ms = core::test::join_fixture::kNow * 1000;

        // Device 0 of the fixture group on this Mac, devices 1 and 2 beside.
        Folder f(member_parts());
        auto helper = std::make_unique<Helper>(f, room.clock);
        room.add(*helper->store, 0);
        helper->arm(founding_secrets());
        std::vector<core::host::InMemoryPlatform> others(2);
        for (std::size_t d = 1; d < 3; ++d) {
            cd::fill_store(others[d - 1], d);
            room.add(others[d - 1], d);
        }
        room.settle();

        // Device 0 adds a new approver with device 1: both contribute.
        core::test::join_fixture::Join j(core::names::DeviceKind::Approver, 500);
        j.from = &fixture::group().heads[0].state();
        j.kept = {fixture::group().key(0), fixture::group().key(1), fixture::group().key(2)};
        j.chosen = {fixture::group().key(0), fixture::group().key(1)};
        const auto admitted = j.admit();
        ASSERT_TRUE(room.at(0).host(admitted, std::nullopt));

        // The change runs until the Mac's commitment has come this far.
        const auto reached = [&] {
            const auto& m = room.at(0).member();
            // A write still out is lost with the process.
            if (!m.commitment) return false;
            if (c.sealed) return m.commitment->stage >= Commitment::kSealed;
            return m.commitment->seal_out && m.commitment->stage < Commitment::kSealed;
        };
        for (int i = 0; i < 400 && !reached(); ++i) room.pass();
        ASSERT_TRUE(reached());
        const auto generation = *room.at(0).member().commitment->generation;
        ASSERT_EQ(helper->on_file(), room.at(0).saved);

        // The helper restarts: the device comes back from the state file
        // alone, and the app arms it again, the change's checkpoint with it.
        auto secrets = founding_secrets();
        secrets.emplace(armed::Slot{K::Checkpoint, generation},
                        armed_secret(*helper->armed, K::Checkpoint, generation));
        ASSERT_FALSE(secrets.at({K::Checkpoint, generation}).empty());
        helper = std::make_unique<Helper>(f, room.clock);
        room.members[0].store = helper->store.get();
        room.load(0);
        helper->arm(secrets);
        EXPECT_FALSE(room.at(0).change);
        // The barrier comes back with the staged material.
        ASSERT_TRUE(room.at(0).public_.next);
        EXPECT_EQ(room.at(0).public_.next->barrier.has_value(), c.sealed);

        room.settle();
        for (int round = 0; round < 6; ++round) {
            room.clock.advance_s(130);
            room.settle();
        }

        std::optional<core::history::HeadId> newest;
        for (std::size_t d = 0; d < 3; ++d) {
            SCOPED_TRACE(d);
            auto& device = room.at(d);
            const auto& m = device.member();
            EXPECT_NE(m.active, fixture::group().heads[0].id);
            EXPECT_EQ(m.active, m.newest);
            EXPECT_TRUE(device.head.is_member(admitted.newcomer.device_key));
            EXPECT_FALSE(m.commitment);
            if (newest) {
                EXPECT_EQ(*newest, m.active);
            }
            newest = m.active;
        }
        // Each store holds exactly the committed state.
        EXPECT_EQ(helper->on_file(), room.at(0).saved);
        for (std::size_t d = 1; d < 3; ++d)
            EXPECT_EQ(*others[d - 1].state_bytes(), core::test::must(room.at(d).saved.to_bytes()));
        // The Mac finished from its checkpoint, asked for once more after
        // the restart; it never opened a package.
        EXPECT_EQ(room.purposes(0, ledger::Ask::UpdateFromPackage), 0u);
        EXPECT_GE(room.purposes(0, ledger::Ask::Checkpoint), 1u);
    }
}

}  // namespace
}  // namespace relvo_mac::presence
