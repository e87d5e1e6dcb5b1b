// Membership changes on member devices: the three members of the
// fixture's head 0 add a device through their outboxes and a shared room,
// each storing what it writes in an in-memory store, and every one of them
// ends at the new head with its own material; then the work queue, the
// stops and declines, and the key material one device at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "join_fixture.hpp"
#include "change_room.hpp"
#include "member_device.hpp"
#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/host/memory_platform.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::test {
namespace {

namespace runtime = relvo_core::device::runtime;
namespace ledger = relvo_core::device::ledger;
namespace changes = relvo_core::device::runtime::changes;
namespace outbox = relvo_core::device::outbox;
namespace screen = relvo_core::device::screen;
using device::FakeConnection;
using device::Loaded;
using Hash = crypto::ByteArray<32>;

// The error's debug text, or "ok".
// The change that adds a new approver to head 0, run by devices 0 and 1,
// keeping the listed devices.
join::Admitted admitted_at_zero(std::uint64_t seed = 500,
                                const std::vector<std::size_t>& kept = {0, 1, 2},
                                std::optional<std::uint64_t> nonce_seed = std::nullopt) {
    join_fixture::Join j(names::DeviceKind::Approver, seed);
    // Another join's own nonce: another change id.
    if (nonce_seed) {
        crypto::DeterministicRandom rng{*nonce_seed};
        j.host = join::Host::create(fixture::group().key(0), rng);
    }
    j.from = &fixture::group().heads[0].state();
    j.kept.clear();
    for (const auto d : kept) j.kept.push_back(fixture::group().key(d));
    j.chosen = {fixture::group().key(0), fixture::group().key(1)};
    return j.admit();
}

crypto::SecretBytes secret_bytes(crypto::ByteView bytes) {
    return crypto::SecretBytes(bytes);
}

std::vector<std::uint64_t> asks_of(const runtime::Device& device, std::uint8_t purpose) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, entry] : device.ledger.asks())
        if (entry.first.purpose == purpose) out.push_back(id);
    return out;
}

// The members of the newest of the fixture's first `length` heads in one
// room, each with its own in-memory store; by default the three of head 0.
struct Trio {
    std::size_t length;
    std::vector<host::InMemoryPlatform> stores;
    device::ChangeRoom room;

    explicit Trio(std::size_t length = 1, bool small_pieces = false)
        : length(length), stores(fixture::group().heads[length - 1].members.size()) {
        *room.clock.ms = join_fixture::kNow * 1000;
        room.small_pieces = small_pieces;
        for (std::size_t d = 0; d < stores.size(); ++d) {
            device::fill_store(stores[d], d, length);
            room.add(stores[d], d);
        }
    }
    runtime::Device& at(std::size_t d) { return room.at(d); }
    void settle() { room.settle(); }
    std::size_t purposes(std::size_t d, std::uint8_t purpose) const {
        return room.purposes(d, purpose);
    }
};

// Device 0 hosts the change that adds the admitted device, and the room
// runs until every member is at the new head: time for the waiting
// contributors to end, the newcomer's notices to reach the others, and
// their catch-up.
void run_change(Trio& t, const join::Admitted& admitted) {
    t.settle();
    ASSERT_TRUE(t.at(0).host(admitted, std::nullopt));
    ASSERT_TRUE(t.at(0).change.has_value());
    EXPECT_EQ(t.at(0).change_approval->joining, admitted.newcomer.device_key);
    t.settle();
    for (int round = 0; round < 6; ++round) {
        t.room.clock.advance_s(130);
        t.settle();
    }
}

// Every member is at one new head that holds the new device, its store
// holds exactly its committed state, and the retired generation's material
// is gone. The contributors approved and took their material from their
// checkpoints; the others from their packages.
void expect_at_new_head(Trio& t, const join::Admitted& admitted, std::size_t contributors = 2) {
    const auto old_generation = device::member_state(t.length).membership()->active_generation;
    std::optional<history::HeadId> newest;
    for (std::size_t d = 0; d < t.stores.size(); ++d) {
        SCOPED_TRACE(d);
        auto& device = t.at(d);
        const auto& m = device.member();
        EXPECT_NE(m.active, fixture::group().heads[0].id);
        EXPECT_EQ(m.active, m.newest);
        EXPECT_EQ(device.head.state_id(), m.active);
        EXPECT_TRUE(device.head.is_member(admitted.newcomer.device_key));
        if (newest) {
            EXPECT_EQ(*newest, m.active);
        }
        newest = m.active;
        EXPECT_FALSE(device.change_approval.has_value());
        EXPECT_EQ(*t.stores[d].state_bytes(), must(device.saved.to_bytes()));
        EXPECT_FALSE(t.stores[d].material().contains(old_generation));
        EXPECT_TRUE(t.stores[d].material().contains(m.active_generation));
        EXPECT_TRUE(m.retiring.empty());
        const bool contributed = d < contributors;
        EXPECT_EQ(t.purposes(d, ledger::Ask::ChangeApproval), contributed ? 1u : 0u);
        EXPECT_EQ(t.purposes(d, ledger::Ask::UpdateFromPackage), contributed ? 0u : 1u);
        if (contributed) {
            EXPECT_GE(t.purposes(d, ledger::Ask::Checkpoint), 1u);
        }
    }
}

TEST(DeviceChanges, ThreeMembersAddADeviceAndEachActivatesTheNewHead) {
    Trio t;
    const auto admitted = admitted_at_zero();
    run_change(t, admitted);
    expect_at_new_head(t, admitted);
    // Every change message of this group fits one frame.
    EXPECT_TRUE(t.room.change_transfers.empty());
}

// A channel that asks for small pieces splits every ceremony batch of this
// group (the largest of these is about 81,000 bytes; at threshold 2 a batch
// grows by about 20,000 bytes a member and passes the large pieces'
// 196,608 only with ten). The change ends as it does with whole batches,
// and a contributor taking a batch's manifest gives its step one second
// for every 256 KiB announced.
TEST(DeviceChanges, AChangeWhoseBatchesGoInPiecesCompletes) {
    Trio t(1, true);
    std::size_t batches = 0;
    t.room.delivered = [&](std::size_t to, const crypto::Bytes& frame) {
        const auto manifest = device::manifest_in(frame, true);
        constexpr auto kChange = static_cast<std::uint8_t>(protocol::MessageKind::Change);
        if (!manifest || manifest->route.kind != kChange || manifest->route.detail[0] != 2 ||
            manifest->route.recipient != fixture::group().key(to))
            return;
        const auto* attempt = t.at(to).change ? changes::attempt_of(*t.at(to).change) : nullptr;
        ASSERT_NE(attempt, nullptr);
        EXPECT_EQ(attempt->contributor->allowance(),
                  (std::uint64_t{manifest->total} + 262'143) / 262'144);
        ++batches;
    };
    const auto admitted = admitted_at_zero();
    run_change(t, admitted);
    expect_at_new_head(t, admitted);
    EXPECT_GT(batches, 0u);
    EXPECT_GT(t.room.largest_change, outbox::kSmallSplitAbove);
    EXPECT_LE(t.room.largest, pieces::kHeaderSize + pieces::kSmallPieceSize);
}

// An earlier add's change reached the other contributor, whose person
// never answered, and timed out on both; a relay that kept its messages
// hands them to the members again just ahead of the next add's, or just
// after. The next add finishes as it does without them: nobody is held in
// the earlier change, and each contributor's person is asked once, for the
// change that runs.
TEST(DeviceChanges, AnEarlierAddsMessagesNeverHoldTheNextOne) {
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "replayed after the next add's" : "replayed ahead of the next add's");
        Trio t;
        t.settle();
        auto& host = t.room.members[0];
        const auto from = host.connection->room->size();
        ASSERT_TRUE(t.at(0).host(admitted_at_zero(600, {0, 1, 2}, 600), std::nullopt));
        t.room.pass();
        ASSERT_TRUE(t.at(1).change);
        for (std::size_t d = 0; d < 3; ++d) (void)t.at(d).take();
        t.room.clock.advance_s(changes::kApprovalFor + 1);
        for (std::size_t d = 0; d < 3; ++d) {
            t.at(d).tick();
            ASSERT_FALSE(t.at(d).change);
            t.room.members[d].asked.clear();
        }
        t.settle();
        const std::vector<crypto::Bytes> earlier(host.connection->room->begin() + from,
                                                 host.connection->room->end());
        ASSERT_FALSE(earlier.empty());

        const auto replay = [&] {
            for (std::size_t d = 1; d < 3; ++d)
                for (const auto& f : earlier) t.at(d).frame(f);
        };
        const auto admitted = admitted_at_zero(601, {0, 1, 2}, 601);
        if (!after) replay();
        ASSERT_TRUE(t.at(0).host(admitted, std::nullopt));
        t.room.pass();
        if (after) replay();
        t.settle();
        for (int round = 0; round < 6; ++round) {
            t.room.clock.advance_s(130);
            t.settle();
        }
        expect_at_new_head(t, admitted);
    }
}

// ---- one device at a time ----

// Device 0 of head 0 with the time of the join fixture, not in a room.
struct One {
    Loaded host;
    std::optional<runtime::Device> device;

    explicit One(std::size_t d = 0, std::size_t length = 1) {
        *host.clock.ms = join_fixture::kNow * 1000;
        device.emplace(must(host.load(d, device::member_state(length), device::public_at(length - 1))));
    }
    runtime::Device& operator*() { return *device; }
    runtime::Device* operator->() { return &*device; }
    // Acknowledges the outstanding write.
    void land() {
        const auto id = device->ledger.outstanding();
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(device->done(*id));
    }
};

changes::work::Send send_of(const runtime::Device& device, std::string_view text) {
    changes::Message message;
    message.frame = crypto::Bytes(text.begin(), text.end());
    message.state = device.head.state_id();
    return changes::work::Send{{std::move(message)}, outbox::AnyPurpose{},
                               device.now_s() + 60};
}

// A reconciliation that only answers others, to hold a queue.
void reconciling(runtime::Device& device) {
    auto reconciler = must(reconcile::Reconciler::holding(
        device.identity->public_key(), device.saved, fixture::group().heads[1].certificate, std::nullopt));
    device.change = changes::Reconciling{
        {}, std::make_unique<reconcile::Reconciler>(std::move(reconciler))};
}

saved::SavedState one_up(const runtime::Device& device, std::uint64_t by = 1) {
    return {device.saved.lifecycle, device.saved.revision + by};
}

TEST(DeviceChanges, DurableWorkWaitsInOrderWhileSendsGoOut) {
    One d(0, 2);
    reconciling(*d);
    ASSERT_TRUE(d->commit_member(d->member(), runtime::next::Plain{}));
    const auto committed = d->saved.revision;

    std::vector<changes::Work> work;
    work.emplace_back(send_of(*d, "first"));
    work.emplace_back(changes::work::SaveState{one_up(*d, 2)});
    work.emplace_back(send_of(*d, "last"));
    d->queue(std::move(work));
    ASSERT_EQ(d->outbox.queue.size(), 1u);
    EXPECT_EQ(d->outbox.queue[0].body, crypto::Bytes({'f', 'i', 'r', 's', 't'}));
    EXPECT_EQ(changes::queue_of(*d->change).size(), 2u);

    d.land();
    EXPECT_EQ(d->saved.revision, committed + 1);
    // The save started and the last send went out in the same run.
    EXPECT_TRUE(d->writing());
    ASSERT_EQ(d->outbox.queue.size(), 2u);
    EXPECT_EQ(d->outbox.queue[1].body, crypto::Bytes({'l', 'a', 's', 't'}));
    EXPECT_TRUE(changes::queue_of(*d->change).empty());
    d.land();
    EXPECT_EQ(d->saved.revision, committed + 2);
}

TEST(DeviceChanges, AFailedItemStopsTheChange) {
    {
        // A save built on the committed state itself.
        One d(0, 2);
        reconciling(*d);
        EXPECT_EQ(error_of(d->change_op({}, one_up(*d, 0))),
                  R"(State("a change's save from an older state"))");
        std::vector<changes::Work> work;
        work.emplace_back(changes::work::SaveState{one_up(*d, 0)});
        work.emplace_back(send_of(*d, "behind"));
        d->queue(std::move(work));
        EXPECT_FALSE(d->change.has_value());
        EXPECT_FALSE(d->writing());
        EXPECT_TRUE(d->outbox.queue.empty());
    }
    {
        One d(0, 2);
        reconciling(*d);
        EXPECT_EQ(error_of(d->carry(changes::work::Sealed{{1, 2, 3}, one_up(*d)})),
                  R"(State("a seal with no checkpoint"))");
        EXPECT_EQ(error_of(d->carry(changes::work::Password{})),
                  R"(State("no change to seal the password for"))");
    }
}

// Device 0 hosting the change that adds an approver to head 0.
struct Hosting : One {
    join::Admitted admitted = admitted_at_zero();
    Hash id{};
    std::uint64_t began = 0;

    Hosting() {
        began = device->now_s();
        EXPECT_TRUE(device->host(admitted, std::nullopt));
        id = *device->change_id();
    }
    std::uint64_t share_ask() const {
        const auto ids = asks_of(*device, ledger::Ask::ChangeApproval);
        EXPECT_EQ(ids.size(), 1u);
        return ids.at(0);
    }
};

TEST(DeviceChanges, HostingBeginsAnApprovalWithItsOpeningMessages) {
    Hosting h;
    ASSERT_TRUE(std::holds_alternative<changes::Approving>(*h->change));
    const auto& attempt = std::get<changes::Approving>(*h->change).attempt;
    EXPECT_EQ(attempt.contributor->change_id(), h.admitted.nonce);
    // The start to the members, then the setup to the other contributor,
    // both kept to go out again.
    ASSERT_EQ(h->outbox.queue.size(), 2u);
    EXPECT_EQ(attempt.sent.size(), 1u);
    EXPECT_EQ(h->outbox.queue[0].pass.until, h.began + 180);
    EXPECT_EQ(h->outbox.queue[0].pass.purpose, outbox::Purpose(outbox::ChangeOf{h.id}));
    EXPECT_EQ(h->ledger.asks().at(h.share_ask()).first.kind, ledger::Ask::KeyShare);
    // Another change can't start now.
    EXPECT_EQ(error_of(h->host(h.admitted, std::nullopt)),
              R"(State("this device is taking part in another change"))");
}

// The last screen the device published since the last take.
std::optional<screen::Screen> last_screen(runtime::Device& device) {
    device.tick();
    std::optional<screen::Screen> out;
    for (auto& output : device.take())
        if (auto* shown = std::get_if<runtime::output::Screen>(&output)) out = *shown->screen;
    return out;
}

const screen::Row* row_of(const screen::Screen& s, const member::KeyBytes& key) {
    const auto it = std::ranges::find(s.devices, key, &screen::Row::key);
    return it == s.devices.end() ? nullptr : &*it;
}

TEST(DeviceChanges, ThePanelShowsTheChangeToApproveItsDevicesAndItsStop) {
    One d;
    d.host.transport->refuse_joins = true;
    // A change that adds an approver and retires device 2.
    const auto admitted = admitted_at_zero(500, {0, 1});
    const auto& joining = admitted.newcomer.device_key;
    ASSERT_TRUE(d->host(admitted, std::nullopt));

    // Asked to approve: the screen carries the change, and nothing moves
    // in the rows yet.
    auto s = last_screen(*d);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->approve);
    EXPECT_EQ(s->approve, d->change_approval);
    EXPECT_EQ(s->approve->joining, joining);
    EXPECT_EQ(s->approve->kind, change::DeviceKind::Approver);
    EXPECT_EQ(s->approve->retired, std::vector<member::KeyBytes>{fixture::group().key(2)});
    EXPECT_EQ(s->devices.size(), 3u);
    EXPECT_EQ(row_of(*s, fixture::group().key(2))->status, screen::Status::NotOnline);

    // Approved: no longer asked; the retired device is leaving and the new
    // one joining.
    const auto asks = asks_of(*d, ledger::Ask::ChangeApproval);
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_TRUE(d->secret(asks[0], secret_bytes(fixture::group().stored(0, 0))));
    s = last_screen(*d);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->approve);
    EXPECT_EQ(row_of(*s, fixture::group().key(2))->status, screen::Status::Leaving);
    ASSERT_EQ(s->devices.size(), 4u);
    EXPECT_EQ(s->devices.back().key, joining);
    EXPECT_EQ(s->devices.back().status, screen::Status::Joining);
    EXPECT_EQ(s->devices.back().name, "Approver");

    // The other contributor never answers: the change stops, and the panel
    // says which device didn't join and who stayed.
    d.host.clock.advance_s(181);
    s = last_screen(*d);
    ASSERT_FALSE(d->change);
    ASSERT_TRUE(d->change_failure);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->approve);
    EXPECT_EQ(s->devices.size(), 3u);
    ASSERT_TRUE(s->waiting);
    const auto* stopped = std::get_if<screen::waiting::ChangeStopped>(&*s->waiting);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->joining, "Approver");
    EXPECT_EQ(stopped->kept, std::vector<std::string>{row_of(*s, fixture::group().key(2))->name});
}

TEST(DeviceChanges, AnApprovalStageAttemptEndsAfterThreeMinutes) {
    Hosting h;
    h.host.transport->refuse_joins = true;
    h.host.clock.advance_s(180);
    h->tick();
    EXPECT_TRUE(h->change.has_value());
    EXPECT_EQ(h->next_tick(), (h.began + 181) * 1000);
    h.host.clock.advance_s(1);
    h->tick();
    EXPECT_FALSE(h->change.has_value());
    // Stopped while still waiting for approval: nothing to try again, and
    // the share ask is gone.
    EXPECT_FALSE(h->change_failure.has_value());
    EXPECT_TRUE(asks_of(*h, ledger::Ask::ChangeApproval).empty());
}

TEST(DeviceChanges, AStopWhileApprovingLeavesTheLastFailure) {
    Hosting h;
    auto earlier = h->change_approval;
    earlier->name = "an earlier change";
    h->change_failure = earlier;
    h->stop_change();
    EXPECT_FALSE(h->change.has_value());
    EXPECT_EQ(h->change_failure, earlier);
    EXPECT_TRUE(h->asks_for(h.id).empty());
}

TEST(DeviceChanges, DecliningTheShareDropsTheChangeAndRemembersIt) {
    Hosting h;
    // The setup sealed to device 1, as device 1 would take it.
    const auto setup = h->outbox.queue[1].body;
    h->declined(h.share_ask());
    EXPECT_FALSE(h->change.has_value());
    EXPECT_EQ(h->declined_changes, std::set<Hash>{h.id});

    One other(1);
    other->frame(setup);
    ASSERT_TRUE(other->change.has_value());
    EXPECT_EQ(asks_of(*other, ledger::Ask::ChangeApproval).size(), 1u);

    // With sixteen declined changes a setup starts nothing.
    One full(1);
    for (std::uint8_t i = 0; i < 16; ++i) full->declined_changes.insert(Hash{i, 1});
    full->frame(setup);
    EXPECT_FALSE(full->change.has_value());
    EXPECT_TRUE(asks_of(*full, ledger::Ask::ChangeApproval).empty());
}

// A change that ended on a device is not started there again by its setup;
// the ones it remembers never crowd out a new change.
TEST(DeviceChanges, AChangeThatEndedHereIsNotStartedAgain) {
    Hosting h;
    const auto setup = h->outbox.queue[1].body;
    One other(1);
    for (std::uint8_t i = 0; i < changes::kMaxEnded; ++i) other->ended_changes.push_back(Hash{i, 2});
    other->frame(setup);
    ASSERT_TRUE(other->change.has_value());
    other->stop_change();
    EXPECT_EQ(other->ended_changes.size(), changes::kMaxEnded);
    EXPECT_EQ(other->ended_changes.back(), h.id);
    other->frame(setup);
    EXPECT_FALSE(other->change.has_value());
    EXPECT_EQ(asks_of(*other, ledger::Ask::ChangeApproval).size(), 0u);
}

TEST(DeviceChanges, DecliningThePasswordStopsTheChange) {
    Hosting h;
    ASSERT_TRUE(h->carry(changes::work::Password{}));
    const auto ids = asks_of(*h, ledger::Ask::ChangePassword);
    ASSERT_EQ(ids.size(), 1u);
    h->declined(ids[0]);
    EXPECT_FALSE(h->change.has_value());
    EXPECT_TRUE(h->ledger.asks().empty());
}

// The manifest of a long change message from device 1, of `length` bytes,
// under the change `id` at step (tag 2, step 1) of its ceremony.
crypto::Bytes change_manifest(const Hash& id, std::uint32_t length, std::uint64_t now) {
    pieces::Route route;
    route.kind = static_cast<std::uint8_t>(protocol::MessageKind::Change);
    route.context = protocol::make_context(protocol::MessageKind::Change, fixture::group().heads[0].id, id);
    route.detail = {2, 1};
    pieces::TransferId transfer{};
    transfer.fill(static_cast<std::uint8_t>(length));
    const auto sending = must(pieces::Sending::create(false, route, crypto::Bytes(length, 9),
                                                      transfer, now, fixture::group().secret(1)));
    return sending.frames().front();
}

TEST(DeviceChanges, TheRunningChangesLongMessagesAreTakenAndGiveTheirStepTime) {
    Hosting h;
    ASSERT_TRUE(h->secret(h.share_ask(), secret_bytes(fixture::group().stored(0, 0))));
    auto& contributor = *changes::attempt_of(*h->change)->contributor;
    ASSERT_EQ(contributor.allowance(), 0u);

    // Another change's batch is not taken.
    Hash other = h.id;
    other[0] ^= 1;
    h->frame(change_manifest(other, 600'000, h->now_s()));
    EXPECT_TRUE(h->transfers.open().empty());
    EXPECT_EQ(contributor.allowance(), 0u);

    // This change's batch of 600,000 bytes, three 256 KiB pieces, gives
    // the step three seconds more.
    h->frame(change_manifest(h.id, 600'000, h->now_s()));
    ASSERT_EQ(h->transfers.open().size(), 1u);
    EXPECT_EQ(contributor.allowance(), 3u);
}

TEST(DeviceChanges, SuspendingStopsOnlyAnAttemptHoldingASecret) {
    {
        // Waiting for approval, nothing secret is held.
        Hosting h;
        h->suspend();
        EXPECT_TRUE(h->change.has_value());
    }
    Hosting h;
    ASSERT_TRUE(h->secret(h.share_ask(), secret_bytes(fixture::group().stored(0, 0))));
    ASSERT_TRUE(std::holds_alternative<changes::Contributing>(*h->change));
    // The approval went out to the other contributor, kept to go again.
    EXPECT_GE(std::get<changes::Contributing>(*h->change).attempt.sent.size(), 2u);
    h->suspend();
    EXPECT_FALSE(h->change.has_value());
    // Approved, not sealed: it can be tried again.
    EXPECT_EQ(h->change_failure, h->change_approval);
}

TEST(DeviceChanges, AContributionShowsItsProgressOnceApproved) {
    Hosting h;
    h->refresh();
    // Waiting for the person: no progress yet.
    EXPECT_FALSE(h->progress.has_value());
    ASSERT_TRUE(h->secret(h.share_ask(), secret_bytes(fixture::group().stored(0, 0))));
    ASSERT_TRUE(h->progress.has_value());
    EXPECT_EQ(h->progress->work.kind, relvo_core::device::progress::Work::Kind::Contributing);
    EXPECT_EQ(h->progress->work.payload, crypto::Bytes(h.id.begin(), h.id.end()));
    EXPECT_EQ(h->progress->now, 0u);
    // No target: no sending step.
    EXPECT_EQ(h->progress->steps.size(), 4u);
    // The group waits for the change.
    ASSERT_TRUE(h->screen && h->screen->waiting);
    EXPECT_TRUE(std::holds_alternative<relvo_core::device::screen::waiting::Changing>(
        *h->screen->waiting));
}

// ---- key material ----

// Device 2 at head 0 that has seen head 1 (device 3 added by devices 0 and
// 1) and keeps the bundle that brought it.
struct Behind : One {
    explicit Behind(bool pending) : One(2, 1) {
        auto m = membership_of({fixture::group().heads[0].state(), fixture::group().heads[1].state()},
                                        {fixture::group().heads[1].certificate}, 0, 0, 0);
        if (pending) {
            m.pending = saved::Pending{fixture::group().heads[1].id, m.next_generation, false};
            ++m.next_generation;
        }
        device->saved = saved::SavedState{saved::Member{must(saved::Membership::checked(std::move(m)))}, 9};
        device->bundle = std::make_unique<delivery::Bundle>(must(delivery::Bundle::of(
            fixture::member_at(2), fixture::group_record(1), fixture::stored_packages(1))));
    }
    std::uint64_t recovery_ask() const {
        const auto ids = asks_of(*device, ledger::Ask::UpdateFromPackage);
        EXPECT_EQ(ids.size(), 1u);
        return ids.at(0);
    }
};

TEST(DeviceChanges, ADeviceThatTookNoPartOpensItsPackageAndActivates) {
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        Behind b(pending);
        b->tick();
        const auto id = b.recovery_ask();
        const auto& ask = b->ledger.asks().at(id).first;
        EXPECT_EQ(ask.kind, ledger::Ask::RecoverySecret);
        EXPECT_EQ(ask.subject, fixture::group().heads[1].id);
        b->take();
        ASSERT_TRUE(b->secret(id, secret_bytes(fixture::group().devices[2].recovery.view())));
        // Stored: the reservation (when it changed the membership), the
        // material, the membership that holds it ready.
        auto outputs = b->take();
        const runtime::output::Run* run = nullptr;
        for (const auto& o : outputs)
            if (const auto* r = std::get_if<runtime::output::Run>(&o)) run = r;
        ASSERT_NE(run, nullptr);
        ASSERT_EQ(run->operation.writes.size(), pending ? 2u : 3u);
        EXPECT_TRUE(std::holds_alternative<ledger::File>(run->operation.writes[pending ? 0 : 1]));
        ASSERT_NE(b->activation.ready(), nullptr);
        EXPECT_TRUE(b->activation.ready()->share.has_value());
        b.land();
        // The next turn activates it.
        ASSERT_TRUE(b->writing());
        b.land();
        EXPECT_EQ(b->head.state_id(), fixture::group().heads[1].id);
        EXPECT_EQ(b->member().active, fixture::group().heads[1].id);
        EXPECT_TRUE(b->share.has_value());
    }
}

TEST(DeviceChanges, ADeclinedRecoveryAskWaitsForTryAgain) {
    Behind b(false);
    b->tick();
    b->declined(b.recovery_ask());
    EXPECT_TRUE(b->held_back);
    b->tick();
    EXPECT_TRUE(asks_of(*b, ledger::Ask::UpdateFromPackage).empty());
    b->try_again();
    EXPECT_EQ(asks_of(*b, ledger::Ask::UpdateFromPackage).size(), 1u);
}

TEST(DeviceChanges, MaterialChecks) {
    // A checkpoint of another change's child, before its (empty) share is
    // read.
    const saved::Checkpoint other(crypto::SecretBytes{}, fixture::group().heads[2].state(), {}, {});
    EXPECT_EQ(error_of(activate::contributor_ready(other, fixture::group().heads[1].certificate,
                                                    fixture::group().heads[0].state(), fixture::group_record(1))),
              R"(State("the checkpoint is for another head"))");

    // A certified head the room list doesn't hold has no parent here (the
    // first entry of a room list is the founding head, which the history
    // holds no certificate for).
    One d(0, 3);
    auto m = d->member();
    m.rooms = must(rooms::RoomList::verified({fixture::group().heads[0].state(), fixture::group().heads[1].state()},
                                             fixture::group().heads[1].id));
    d->saved = saved::SavedState{saved::Member{std::move(m)}, d->saved.revision};
    EXPECT_EQ(error_of(d->head_and_parent(fixture::group().heads[2].id)),
              R"(State("the newest head has no parent here"))");
    EXPECT_TRUE(d->head_and_parent(fixture::group().heads[1].id).has_value());
    EXPECT_EQ(error_of(d->head_and_parent(fixture::group().heads[0].id)),
              R"(State("the history holds no certificate for that head"))");
}

TEST(DeviceChanges, TheCheckpointIsAskedForOnce) {
    One d(0, 1);
    auto m = d->member();
    const auto generation = m.next_generation++;
    m.commitment = saved::Commitment{.parent = fixture::group().heads[0].id,
                                     .child = fixture::group().heads[1].id,
                                     .change = Hash{7},
                                     .stage = saved::Commitment::kSealed,
                                     .seal_out = true,
                                     .attestation = std::nullopt,
                                     .prepared_at = d->now_s(),
                                     .generation = generation};
    d->saved = saved::SavedState{saved::Member{must(saved::Membership::checked(std::move(m)))}, d->saved.revision};
    d->ask_checkpoint();
    EXPECT_TRUE(asks_of(*d, ledger::Ask::Checkpoint).empty());  // no staged material
    d->public_.next = runtime::Form{device::certified_record(1), {}, std::nullopt};
    d->ask_checkpoint();
    d->ask_checkpoint();
    const auto ids = asks_of(*d, ledger::Ask::Checkpoint);
    ASSERT_EQ(ids.size(), 1u);
    const auto& ask = d->ledger.asks().at(ids[0]).first;
    EXPECT_EQ(ask.subject, Hash{7});
    EXPECT_EQ(ask.generation, generation);
    EXPECT_EQ(ask.kind, ledger::Ask::ChangeCheckpoint);
}

TEST(DeviceChanges, TheBookAfterAChangeThatOnlyRetires) {
    // At head 2; the change leads to head 1, which lacks device 4.
    One d(0, 3);
    EXPECT_FALSE(d->book_at(fixture::group().heads[1].id).has_value());
    d->activation = changes::Activation{changes::activation::Ready{
        device::public_at(1), std::nullopt, fixture::group().heads[1].id}};
    EXPECT_FALSE(d->book_at(fixture::group().heads[2].id).has_value());
    const auto book = d->book_at(fixture::group().heads[1].id);
    ASSERT_TRUE(book.has_value());
    EXPECT_TRUE(book->names().empty());
    ASSERT_EQ(book->removed().size(), 1u);
    EXPECT_TRUE(book->removed().contains(fixture::group().key(4)));

    auto m = d->member();
    m.book = *book;
    d->saved = saved::SavedState{saved::Member{std::move(m)}, d->saved.revision};
    EXPECT_FALSE(d->book_at(fixture::group().heads[1].id).has_value());
}

TEST(DeviceChanges, PrunedForgetsEachRetiringGenerationThenSavesOnce) {
    auto m = fixture::member_at(1);
    m.retiring = {1};
    const saved::SavedState state{saved::Member{must(saved::Membership::checked(std::move(m)))}, 4};
    const auto [writes, after] = must(changes::pruned(state));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(std::get<ledger::Forget>(writes[0]).generation, 1u);
    EXPECT_EQ(std::get<ledger::Save>(writes[1]).state, after);
    EXPECT_TRUE(after.membership()->retiring.empty());
    EXPECT_EQ(after.revision, 4u);
}

}  // namespace
}  // namespace relvo_core::test
