// The panel's screen of the group, computed from a snapshot of a member of
// the fixture group: the rows of the devices and of those still to leave,
// their states and names, the warning of a held-up move, and why the group
// waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "delivery_fixture.hpp"
#include "relvo_core/device/screen/screen.hpp"
#include "test_util.hpp"

namespace {

namespace fixture = relvo_core::test::fixture;
namespace screen = relvo_core::device::screen;
using relvo_core::member::KeyBytes;
using relvo_core::test::must;
using screen::Status;

// A fixed time, so that ages such as 119 s and 120 s are exact and don't depend on when the tests
// run.
constexpr std::uint64_t kScreenNow = 1'700'000'000;

relvo_core::head::PublicHead certified_head_at(std::size_t h) {
    return must(relvo_core::head::PublicHead::certified(fixture::group().heads[h].certificate));
}

// The bytes are read against the state of the same head, so both lookups have to use the same
// index.
relvo_core::head::GroupRecord record_at(std::size_t h) {
    return must(relvo_core::head::GroupRecord::from_bytes_at(fixture::group_record(h),
                                                             fixture::group().heads[h].state()));
}

// Device `own` of a member that knows heads 0 to `length` - 1, its live room
// at head 0 and its active head the newest; everyone heard from just now.
struct Snapshot {
    // The length has to be at least 1: the newest head is taken at length - 1, which would wrap
    // around for 0.
    explicit Snapshot(std::size_t length, std::size_t own_device = 0)
        : membership(fixture::member_at(length)),
          head(certified_head_at(length - 1)),
          record(record_at(length - 1)),
          own(fixture::device_key(own_device)) {
        // Own device is among these members, so a test that wants it unheard has to clear it too.
        for (auto d : fixture::group().heads[length - 1].members) heard[fixture::device_key(d)] = kScreenNow;
    }

    // The inputs are put together anew at each call, so a test can change a field and run the same
    // snapshot again. The requests are left empty throughout.
    screen::Screen run() const {
        return screen::screen(screen::ScreenInputs{
            .catching_up_since = catching_up_since,
            .membership = membership,
            .head = head,
            .record = record,
            .not_updated = not_updated,
            .last_heard = heard,
            .open_on = open_on,
            .requests = {},
            .now = now,
            .adding = adding,
            .stopped = stopped,
            .approving = approving,
            .search_warning = search_warning,
            .share_asked = share_asked,
            .contributing = contributing,
            .own_key = own,
        });
    }

    relvo_core::saved::Membership membership;
    relvo_core::head::PublicHead head;
    relvo_core::head::GroupRecord record;
    KeyBytes own{};
    // Members that don't have the active head yet. The screen heeds this only while the live room
    // is behind the active head.
    std::set<KeyBytes> not_updated;
    // When each member was last heard, in seconds. A key that is absent counts as not online.
    std::map<KeyBytes, std::uint64_t> heard;
    std::vector<KeyBytes> open_on;
    std::uint64_t now = kScreenNow;
    std::optional<std::uint64_t> catching_up_since;
    std::optional<relvo_core::change::Approval> adding;
    std::optional<screen::Stopped> stopped;
    std::optional<relvo_core::change::Approval> approving;
    bool search_warning = false;
    bool share_asked = false;
    bool contributing = false;
};

// Keeps the screen's order, so comparing the result checks the order of the rows as well as who is
// in them.
std::vector<KeyBytes> row_keys(const std::vector<screen::Row>& rows) {
    std::vector<KeyBytes> out;
    for (const auto& row : rows) out.push_back(row.key);
    return out;
}

// The fixture's member keys ascend in this device order at every head.
std::vector<std::size_t> head_order(std::size_t h) {
    // A copy, because the fixture's group is shared and its member list must stay as it is.
    std::vector<std::size_t> devices = fixture::group().heads[h].members;
    std::sort(devices.begin(), devices.end(),
              [](std::size_t a, std::size_t b) { return fixture::device_key(a) < fixture::device_key(b); });
    return devices;
}

TEST(Screen, ThisDeviceComesFirstAndIsAlwaysUpToDate) {
    // The device with the last key would stand last if the rows were only sorted. Finding it first
    // shows that it is moved there.
    const auto order = head_order(2);
    // Take as this device the one whose key stands last among the head's.
    Snapshot s(3, order.back());
    s.membership.live_room = s.membership.active;  // no move pending
    s.heard.clear();
    // Each of these would give another device a worse status. This device is also unheard after
    // the clear above, and still has to show as online and up to date.
    s.not_updated.insert(s.own);
    s.membership.book.replaced().insert(s.own);

    const auto shown = s.run();
    std::vector<KeyBytes> expected{s.own};
    // Stops one short of the end, because the last in order is this device and is already in the
    // list. With five members that makes one row and then four in ascending key order.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) expected.push_back(fixture::device_key(order[i]));
    EXPECT_EQ(row_keys(shown.devices), expected);
    EXPECT_TRUE(shown.devices[0].this_device);
    EXPECT_TRUE(shown.devices[0].online);
    EXPECT_EQ(shown.devices[0].status, Status::UpToDate);
    for (std::size_t i = 1; i < shown.devices.size(); ++i) {
        EXPECT_FALSE(shown.devices[i].this_device);
        EXPECT_EQ(shown.devices[i].status, Status::NotOnline);
    }
    EXPECT_EQ(shown.total, 5u);
    EXPECT_EQ(shown.threshold, 2);
    EXPECT_TRUE(shown.leaving.empty());
    EXPECT_FALSE(shown.warning);
    EXPECT_FALSE(shown.waiting);
}

TEST(Screen, AMemberIsOnlineFor119SecondsAfterItWasHeard) {
    Snapshot s(1);
    // The two sides of the limit: an age of 119 s is still online, 120 s no longer is.
    s.heard[fixture::device_key(1)] = kScreenNow - 119;
    s.heard[fixture::device_key(2)] = kScreenNow - 120;
    const auto shown = s.run();
    for (const auto& row : shown.devices) {
        if (row.key == fixture::device_key(1)) {
            EXPECT_TRUE(row.online);
            EXPECT_EQ(row.status, Status::UpToDate);
        }
        if (row.key == fixture::device_key(2)) {
            EXPECT_FALSE(row.online);
            EXPECT_EQ(row.status, Status::NotOnline);
        }
    }
}

TEST(Screen, NamesComeFromTheBookElseFromTheGroupRecordsKind) {
    Snapshot s(1);
    s.membership.book.names()[fixture::device_key(2)] = "Kitchen iPad";
    const auto shown = s.run();
    // Keyed by device so that the checks don't depend on the order of the rows.
    std::map<KeyBytes, screen::Row> rows;
    for (const auto& row : shown.devices) rows[row.key] = row;
    // Devices 0 and 1 open the group password: agent hosts.
    EXPECT_EQ(rows[fixture::device_key(0)].name, "Agent host");
    EXPECT_TRUE(rows[fixture::device_key(0)].agent_host);
    EXPECT_EQ(rows[fixture::device_key(1)].name, "Agent host");
    EXPECT_EQ(rows[fixture::device_key(2)].name, "Kitchen iPad");
    EXPECT_FALSE(rows[fixture::device_key(2)].agent_host);
}

TEST(Screen, StatesOfOtherMembers) {
    // Heads 0 to 2 known, the live room still at head 0: a move is pending.
    Snapshot s(3);
    s.membership.book.replaced().insert(fixture::device_key(1));
    s.membership.book.removed(fixture::device_key(4), relvo_core::names::DeviceKind::Approver, kScreenNow - 5);
    // Devices 1 and 3 each have a second reason as well, being replaced and being retired, and
    // that one has to win. Device 2 has no other and shows as not updated.
    s.not_updated = {fixture::device_key(1), fixture::device_key(2), fixture::device_key(3)};
    relvo_core::change::Approval adding;
    adding.name = "New phone";
    adding.kind = relvo_core::change::DeviceKind::Approver;
    // One byte is enough to make a key that stands for the joining device.
    adding.joining[0] = 0x03;
    adding.retired = {fixture::device_key(3)};
    s.adding = adding;
    // Unheard, so it isn't online. Its removal time is shown beside that status and doesn't
    // replace it.
    s.heard.erase(fixture::device_key(4));

    const auto shown = s.run();
    std::map<KeyBytes, screen::Row> rows;
    for (const auto& row : shown.devices) rows[row.key] = row;
    EXPECT_EQ(rows[fixture::device_key(3)].status, Status::Leaving);  // retired, and not updated too
    EXPECT_EQ(rows[fixture::device_key(1)].status, Status::Lost);     // being replaced
    EXPECT_EQ(rows[fixture::device_key(2)].status, Status::NotUpdated);
    EXPECT_EQ(rows[fixture::device_key(4)].status, Status::NotOnline);
    EXPECT_EQ(rows[fixture::device_key(4)].removed_at, kScreenNow - 5);
    EXPECT_FALSE(rows[fixture::device_key(2)].removed_at);
    // The added device comes last, named by the change's kind.
    ASSERT_EQ(shown.devices.size(), 6u);
    // Head 2 has five members and the joining device makes the sixth row. Its name is "Approver",
    // from the kind, although the change carries the name "New phone".
    const auto& joining = shown.devices.back();
    EXPECT_EQ(joining.key, adding.joining);
    EXPECT_EQ(joining.status, Status::Joining);
    EXPECT_EQ(joining.name, "Approver");
    EXPECT_FALSE(joining.agent_host);
    EXPECT_FALSE(joining.online);

    // Without a pending move the same sets show nobody as not updated.
    s.membership.live_room = s.membership.active;
    // The loop holds on to a member of the returned screen, which keeps the whole temporary alive
    // until the loop ends. Device 2 is still in the set and was heard just now, so only the
    // missing move makes it up to date.
    for (const auto& row : s.run().devices) {
        if (row.key == fixture::device_key(2)) {
            EXPECT_EQ(row.status, Status::UpToDate);
        }
    }
}

TEST(Screen, DevicesLeavingAndTheWarningOfAHeldUpMove) {
    // Head 0 stands in for an active head that no longer holds device 3: the
    // live room is at head 0 of a room list of heads 0 to 2 whose active
    // entry is head 2, so head 1's device 3 waits to leave.
    Snapshot s(3);
    s.head = certified_head_at(0);
    s.record = record_at(0);
    s.membership.book.names()[fixture::device_key(3)] = "Old Mac";
    // The book gives the kind for a device the record of the active head no longer lists;
    // agent_host is taken from here.
    s.membership.book.removed(fixture::device_key(3), relvo_core::names::DeviceKind::AgentHost, kScreenNow - 60);

    auto shown = s.run();
    ASSERT_EQ(shown.leaving.size(), 1u);
    const auto& leaving = shown.leaving[0];
    EXPECT_EQ(leaving.key, fixture::device_key(3));
    EXPECT_EQ(leaving.name, "Old Mac");
    EXPECT_TRUE(leaving.agent_host);
    EXPECT_EQ(leaving.status, Status::WaitingToLeave);
    EXPECT_EQ(leaving.removed_at, kScreenNow - 60);
    // Heard as a member of head 2 when the snapshot was made, so a leaving device can still be
    // online.
    EXPECT_TRUE(leaving.online);
    // Only head 0's three members count; the leaving device has a row of its own list and isn't in
    // the total.
    EXPECT_EQ(shown.total, 3u);
    // Nobody lacks the active head: no warning.
    EXPECT_FALSE(shown.warning);

    // The warning needs both sides: somebody waiting to leave and a member that holds the move up.
    // Until now only the first was there.
    s.not_updated = {fixture::device_key(2), fixture::device_key(1)};
    s.membership.book.names()[fixture::device_key(2)] = "Phone";
    shown = s.run();
    ASSERT_TRUE(shown.warning);
    EXPECT_EQ(shown.warning->leaving, std::vector<std::string>{"Old Mac"});
    std::vector<std::string> expected;
    // The names are expected in the key order of the head's members. Device 1 has no name in the
    // book and goes by its kind.
    for (auto d : head_order(0))
        if (d == 1 || d == 2) expected.push_back(d == 2 ? "Phone" : "Agent host");
    EXPECT_EQ(shown.warning->not_updated, expected);

    // The live room at the active head: nothing leaves, so no warning.
    s.membership.live_room = s.membership.active;
    // Both devices are still marked as not updated, but with the move done that no longer matters.
    shown = s.run();
    EXPECT_TRUE(shown.leaving.empty());
    EXPECT_FALSE(shown.warning);
}

TEST(Screen, AMovePendingWithNobodyLeavingGivesNoWarning) {
    Snapshot s(3);
    // The move is held up by two members, as in the warning above, but head 2 still holds everyone
    // from the earlier heads. The delay shows on the two rows only.
    s.not_updated = {fixture::device_key(1), fixture::device_key(2)};
    const auto shown = s.run();
    EXPECT_TRUE(shown.leaving.empty());
    EXPECT_FALSE(shown.warning);
    for (const auto& row : shown.devices) {
        if (row.key == fixture::device_key(1) || row.key == fixture::device_key(2)) {
            EXPECT_EQ(row.status, Status::NotUpdated);
        }
    }
}

TEST(Screen, WaitingTakesTheFirstReasonThatApplies) {
    using W = screen::Waiting;
    // The setter is a plain function pointer, so the lambdas can't capture anything; all they need
    // comes through the snapshot.
    struct Case {
        const char* name;
        void (*set)(Snapshot&);
        std::optional<W> expected;
    };
    // The book has no names in this snapshot, so the stopped device goes by the kind given here,
    // and devices 0 and 2 go by their kinds in the record: "Agent host" and "Approver".
    const auto stop = [](Snapshot& s) {
        s.stopped = screen::Stopped{
            relvo_core::names::DeviceKind::AgentHost, KeyBytes{0x02}, {fixture::device_key(0), fixture::device_key(2)}};
    };
    const auto catching_up = [](Snapshot& s) { s.catching_up_since = kScreenNow - 120; };
    // Flipping one bit makes the newest head differ from the one the member has, which is how a
    // newer head shows.
    const auto newer = [](Snapshot& s) { s.membership.newest[0] ^= 1; };
    const auto open_on = [](Snapshot& s) { s.open_on = {fixture::device_key(2)}; };
    const auto contributing = [](Snapshot& s) { s.contributing = true; };
    const auto share = [](Snapshot& s) { s.share_asked = true; };
    // The order the cases pin down is forked, stopped, can't reach, updating, finishing a change,
    // changing, finishing a move. A case named "before" also sets a later reason, so it fails if
    // the two change places.
    const std::vector<Case> cases{
        {"nothing", [](Snapshot&) {}, std::nullopt},
        {"forked before everything",
         [](Snapshot& s) {
             s.membership.fork = relvo_core::forks::Fork{};
             s.stopped = screen::Stopped{};
             s.search_warning = true;
             s.membership.newest[0] ^= 1;
             s.contributing = true;
             s.share_asked = true;
         },
         W{screen::waiting::Forked{}}},
        {"stopped", stop,
         W{screen::waiting::ChangeStopped{"Agent host", {"Agent host", "Approver"}}}},
        {"stopped before can't reach",
         [](Snapshot& s) {
             s.stopped =
                 screen::Stopped{relvo_core::names::DeviceKind::Approver, KeyBytes{0x02}, {}};
             s.search_warning = true;
         },
         W{screen::waiting::ChangeStopped{"Approver", {}}}},
        {"search warning",
         [](Snapshot& s) {
             s.search_warning = true;
             s.membership.newest[0] ^= 1;
         },
         W{screen::waiting::CantReach{}}},
        {"catching up 120 s", catching_up, W{screen::waiting::CantReach{}}},
        {"catching up 119 s is still updating",
         [](Snapshot& s) {
             // One second below the limit, so catching up doesn't yet count as out of reach and
             // the newer head decides. At 120 s the case above gives CantReach.
             s.catching_up_since = kScreenNow - 119;
             s.membership.newest[0] ^= 1;
         },
         W{screen::waiting::Updating{}}},
        {"newer head", newer, W{screen::waiting::Updating{}}},
        {"updating before finishing",
         [](Snapshot& s) {
             s.membership.newest[0] ^= 1;
             s.open_on = {fixture::device_key(2)};
         },
         W{screen::waiting::Updating{}}},
        {"open on", open_on, W{screen::waiting::FinishingChange{{"Approver"}}}},
        {"finishing before changing",
         [](Snapshot& s) {
             s.open_on = {fixture::device_key(1)};
             s.contributing = true;
         },
         W{screen::waiting::FinishingChange{{"Agent host"}}}},
        {"contributing", contributing, W{screen::waiting::Changing{}}},
        {"changing before finishing a move",
         [](Snapshot& s) {
             s.contributing = true;
             s.share_asked = true;
         },
         W{screen::waiting::Changing{}}},
        {"share asked", share, W{screen::waiting::FinishMoving{}}},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for each case, so no reason carries over. With one head known there is
        // no move pending, and nothing waits until the setter runs.
        Snapshot s(1);
        c.set(s);
        EXPECT_EQ(s.run().waiting, c.expected) << c.name;
    }
}

}  // namespace
