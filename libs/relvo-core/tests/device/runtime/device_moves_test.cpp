// Room moves on member devices: the four members of the fixture's head 1,
// still meeting in head 0's room, sign a move into head 1's room through
// their outboxes and a shared room, and a scripted relay follows it; and
// the share, ceremony, co-signer and retiring rules one device at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "member_device.hpp"
#include "moves/move_group.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_core/moves/moves.hpp"
#include "relvo_core/notice/notice.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::test {
namespace {

namespace runtime = relvo_core::device::runtime;
using device::FakeConnection;
using device::Loaded;

// The members of head 1, active there, live in head 0's room and sure of
// it.
saved::SavedState moving_state() {
    auto m = fixture::member_at(2);
    m.live_room = fixture::group().heads[0].id;
    m.live_confirmed = true;
    return {saved::Member{must(saved::Membership::checked(std::move(m)))}, 7};
}

// The relay as the room search sees it: the group lives in one room, a
// room query is answered "OK:registered" only for that room, and a move the
// relay is told of takes it to the move's room.
struct Relay {
    history::HeadId live = fixture::group().heads[0].id;
    std::vector<moves::RoomAt> rooms;
    crypto::ByteArray<32> output_key{};

    Relay() {
        const auto m = moving_state();
        const auto package = must(m.membership()->group());
        output_key = must(room::output_key(package));
        for (std::size_t h = 0; h < 2; ++h)
            rooms.push_back(must(moves::room_at(m.membership()->rooms, package, fixture::group().heads[h].id)));
    }

    // The head whose room key endorsed the relay key of a room query.
    std::optional<history::HeadId> queried(crypto::ByteView query) const {
        crypto::ByteArray<33> relay_key{};
        crypto::ByteArray<64> endorsement{};
        std::copy_n(query.begin() + 2, 33, relay_key.begin());
        std::copy_n(query.begin() + 35, 64, endorsement.begin());
        for (const auto& room : rooms) {
            crypto::Bytes m;
            crypto::append(m, output_key);
            crypto::append(m, room.key);
            crypto::append(m, relay_key);
            crypto::ByteArray<32> x{};
            std::copy_n(room.key.begin() + 1, 32, x.begin());
            if (pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(
                    x, pelu_ssh_auth::tags::tagged_hash("pelu-relay-endorse-v1", m), endorsement))
                return room.head;
        }
        return std::nullopt;
    }

    std::string answer(crypto::ByteView query) {
        if (query.size() == moves::kSidebandSize && query[1] == 0x03) {
            const auto move = must(moves::Move::from_bytes(query.subspan(2)));
            for (const auto& room : rooms)
                if (room.key == move.to) live = room.head;
            return "OK:registered";
        }
        const auto head = queried(query);
        if (head && *head == live) return "OK:registered";
        return "ERR:room auth failed: not this group's room";
    }
};

// The four members in one room: every frame one sends reaches the others,
// every write is acknowledged, and every move-share ask is given.
struct Group {
    device::ManualClock clock;
    std::vector<Loaded> hosts;
    std::vector<std::optional<runtime::Device>> devices;
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::size_t> seen;
    std::vector<std::size_t> answered;
    Relay relay;
    std::size_t share_asks = 0;
    // Frames of this device's notices are kept from the others while set.
    std::optional<std::size_t> quiet;
    std::vector<crypto::Bytes> kept;
    // The current step of each progress a device published (none for no
    // progress), a step once however often it was published in a row.
    std::vector<std::vector<std::optional<std::size_t>>> steps{4};

    Group() : hosts(4), connections(4), seen(4, 0), answered(4, 0) {
        for (std::size_t d = 0; d < 4; ++d) {
            hosts[d].clock = clock;
            devices.emplace_back(must(hosts[d].load(d, moving_state(), device::public_at(1))));
            connections[d] = std::make_shared<FakeConnection>();
        }
    }
    runtime::Device& at(std::size_t d) { return *devices[d]; }

    bool is_notice(crypto::ByteView frame) const {
        auto read = protocol::Unchecked::read(frame);
        return read && read->kind() == protocol::MessageKind::Notice;
    }

    // One pass over every device; whether anything happened.
    bool pass() {
        bool moved = false;
        for (std::size_t d = 0; d < 4; ++d) {
            auto& device = at(d);
            for (auto& out : device.take()) {
                if (auto* progress = std::get_if<runtime::output::Progress>(&out)) {
                    std::optional<std::size_t> now;
                    if (progress->progress) now = progress->progress->now;
                    if (steps[d].empty() || steps[d].back() != now) steps[d].push_back(now);
                } else if (auto* run = std::get_if<runtime::output::Run>(&out)) {
                    EXPECT_TRUE(device.done(run->operation.id));
                    moved = true;
                } else if (auto* ask = std::get_if<runtime::output::Ask>(&out)) {
                    if (ask->ask.purpose != relvo_core::device::ledger::Ask::RoomMove) continue;
                    ++share_asks;
                    EXPECT_TRUE(device.secret(ask->ask.id, crypto::SecretBytes(fixture::group().stored(1, d))));
                    moved = true;
                }
            }
            if (const auto* joining = std::get_if<runtime::connection::Joining>(&device.connection)) {
                device.connected(joining->join_number, connections[d]);
                moved = true;
            }
            auto& queries = hosts[d].transport->queries;
            while (answered[d] < queries.size()) {
                const auto query = queries[answered[d]++];
                device.sideband(query.id, text_bytes(relay.answer(query.op.bytes)));
                moved = true;
            }
        }
        for (std::size_t d = 0; d < 4; ++d) {
            auto& device = at(d);
            for (int guard = 0; guard < 64 && !device.outbox.queue.empty(); ++guard) {
                *clock.ms = std::max(*clock.ms, device.outbox.next_send);
                device.flush();
            }
            auto& room = *connections[d]->room;
            while (seen[d] < room.size()) {
                const auto frame = room[seen[d]++];
                moved = true;
                if (quiet == d && is_notice(frame)) {
                    kept.push_back(frame);
                    continue;
                }
                for (std::size_t other = 0; other < 4; ++other)
                    if (other != d) at(other).frame(frame);
            }
        }
        for (std::size_t d = 0; d < 4; ++d) at(d).tick();
        return moved;
    }
    // Until three passes in a row change nothing.
    void settle() {
        for (int i = 0, idle = 0; i < 300 && idle < 3; ++i) idle = pass() ? 0 : idle + 1;
    }
    // Every device holds the notices of the members in `from` before
    // anything else happens; the progress published so far is dropped.
    void hold_notices(const std::vector<std::size_t>& from) {
        // Connected first: a connection drops what was queued before it.
        for (std::size_t d = 0; d < 4; ++d) {
            at(d).tick();
            if (const auto* joining = std::get_if<runtime::connection::Joining>(&at(d).connection))
                at(d).connected(joining->join_number, connections[d]);
        }
        crypto::DeterministicRandom rng(41);
        const auto head = must(head::PublicHead::certified(fixture::group().heads[1].certificate));
        for (const auto sender : from) {
            auto notices = must(notice::Notices::create(head, fixture::group().secret(sender)));
            for (const auto& out : must(notices.outgoing(fixture::group().secret(sender), clock.now_s(), rng)))
                for (std::size_t d = 0; d < 4; ++d)
                    if (d != sender) at(d).frame(out.message);
        }
        for (std::size_t d = 0; d < 4; ++d) {
            auto& device = at(d);
            for (auto& out : device.take())
                if (!std::holds_alternative<runtime::output::Progress>(out))
                    device.outputs.push_back(std::move(out));
        }
    }
    void release_kept() {
        quiet.reset();
        for (const auto& frame : kept)
            for (std::size_t d = 0; d < 4; ++d) at(d).frame(frame);
        kept.clear();
    }
};

// The steps of a move: devices updated, signing, confirming.
constexpr std::size_t kUpdated = 0, kSigning = 1, kConfirming = 2;
using Shown = std::vector<std::optional<std::size_t>>;

TEST(DeviceMoves, TheGroupSignsItsMoveAndFollowsIt) {
    Group group;
    group.hold_notices({0, 1, 2, 3});
    for (std::size_t d = 0; d < 4; ++d) {
        ASSERT_TRUE(group.at(d).progress) << "device " << d;
        group.steps[d] = {group.at(d).progress->now};
    }
    std::vector<std::size_t> hosts_of_password;
    for (std::size_t d = 0; d < 4; ++d)
        if (group.at(0).record.kind(fixture::group().key(d))) hosts_of_password.push_back(d);
    ASSERT_FALSE(hosts_of_password.empty());

    group.settle();
    // One share ask per agent host that began a move, each given once.
    EXPECT_GE(group.share_asks, 1u);
    EXPECT_LE(group.share_asks, hosts_of_password.size() + 3);
    for (std::size_t d = 0; d < 4; ++d) {
        const auto& device = group.at(d);
        const auto& m = device.member();
        EXPECT_EQ(m.live_room, fixture::group().heads[1].id) << "device " << d;
        EXPECT_TRUE(m.live_confirmed) << "device " << d;
        // The signed move out of head 0's room is held.
        const auto& entries = m.rollback.entries();
        EXPECT_TRUE(std::ranges::any_of(entries, [](const rooms::RollbackEntry& e) {
            return e.head == fixture::group().heads[0].id && e.held.has_value();
        })) << "device " << d;
        const auto* joined = std::get_if<runtime::connection::Joined>(&device.connection);
        ASSERT_NE(joined, nullptr) << "device " << d;
        EXPECT_EQ(joined->room.head, fixture::group().heads[1].id) << "device " << d;
        // No move is needed any more: the share and the counts are gone.
        EXPECT_FALSE(device.share.has_value()) << "device " << d;
        EXPECT_TRUE(device.retiring.empty());
        EXPECT_FALSE(device.move_attempts.has_value());
        EXPECT_FALSE(device.pending_saved.has_value());
        // Every notice held: signing, confirming, then nothing to show.
        EXPECT_EQ(group.steps[d], (Shown{kSigning, kConfirming, std::nullopt})) << "device " << d;
    }
    EXPECT_EQ(group.relay.live, fixture::group().heads[1].id);
}

TEST(DeviceMoves, AMissingNoticeHoldsTheMoveUntilItComes) {
    Group group;
    group.quiet = 3;
    group.hold_notices({0, 1, 2});
    group.settle();
    // Without device 3's notice nobody begins: the group stays put, showing
    // whom it waits for.
    for (std::size_t d = 0; d < 3; ++d) {
        EXPECT_EQ(group.at(d).member().live_room, fixture::group().heads[0].id);
        EXPECT_FALSE(group.at(d).notices->complete());
        EXPECT_FALSE(group.at(d).mover.active().has_value());
        const auto& shown = group.at(d).progress;
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->now, kUpdated);
        EXPECT_EQ(shown->steps[0].count, (relvo_core::device::progress::Count{3, 4}));
        EXPECT_EQ(shown->steps[0].waiting_for,
                  std::vector<std::string>{group.at(d).name_of(fixture::group().key(3))});
        group.steps[d] = {kUpdated};
    }
    EXPECT_EQ(group.share_asks, 0u);

    group.release_kept();
    group.settle();
    for (std::size_t d = 0; d < 4; ++d)
        EXPECT_EQ(group.at(d).member().live_room, fixture::group().heads[1].id) << "device " << d;
    for (std::size_t d = 0; d < 3; ++d)
        EXPECT_EQ(group.steps[d], (Shown{kUpdated, kSigning, kConfirming, std::nullopt}))
            << "device " << d;
}

// Device `d` of head 2, live in head 1's room, at the move fixture's time.
struct AtTwo {
    Loaded host;
    std::optional<runtime::Device> device;
    explicit AtTwo(std::size_t d) {
        *host.clock.ms = moving::kNow * 1000;
        device.emplace(must(host.load(d, moving::state(), device::public_at(2))));
    }
    runtime::Device& operator*() { return *device; }
    runtime::Device* operator->() { return &*device; }
};

// The move messages `starter` sends to device 4 as it begins a move with
// it, the start's message first; the seed draws the attempt.
std::vector<crypto::Bytes> start_to_four(std::size_t starter, std::uint64_t seed,
                                         std::uint64_t now = moving::kNow) {
    moving::Net net({starter});
    net.rng = crypto::DeterministicRandom(seed);
    net.now = now;
    std::vector<crypto::Bytes> out;
    for (const auto& f : net.begin(starter, {starter, 4}).frames) out.push_back(f.message);
    return out;
}

std::vector<std::uint64_t> move_asks(const runtime::Device& device) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, entry] : device.ledger.asks())
        if (entry.first.purpose == relvo_core::device::ledger::Ask::RoomMove) out.push_back(id);
    return out;
}

TEST(DeviceMoves, CeremoniesWaitForOneShareAsk) {
    AtTwo four(4);
    std::vector<std::vector<crypto::Bytes>> starts;
    for (std::size_t s = 0; s < 4; ++s) starts.push_back(start_to_four(s, 10 + s));
    for (const auto& frames : starts) four->frame(frames.front());
    EXPECT_EQ(four->ceremonies.size(), 4u);
    EXPECT_EQ(four->held_rounds.size(), 4u);
    // Four starts, one share ask, for the first ceremony.
    const auto asks = move_asks(*four);
    ASSERT_EQ(asks.size(), 1u);
    const auto first = four->ledger.asks().at(asks[0]).first;
    EXPECT_EQ(first.about, moving::two().state_id());
    EXPECT_TRUE(four->ceremonies.contains(first.subject));
    EXPECT_TRUE(four->share_wanted(first));

    // A fifth ceremony isn't taken; a start of one of the four, later,
    // moves its end.
    four->frame(start_to_four(0, 99).front());
    EXPECT_EQ(four->ceremonies.size(), 4u);
    const auto before = four->ceremonies;
    four.host.clock.advance_s(20);
    four->frame(start_to_four(1, 11, moving::kNow + 20).front());
    ASSERT_EQ(four->ceremonies.size(), 4u);
    bool moved_end = false;
    for (const auto& [id, end] : four->ceremonies)
        if (before.at(id) != end) moved_end = end == before.at(id) + 20;
    EXPECT_TRUE(moved_end);

    // Sixteen rounds are held; the seventeenth is dropped, yet asks for the
    // share when no ask is parked.
    while (four->held_rounds.size() < 16) four->frame(starts[2].back());
    four->unpark(move_asks(*four));
    four->frame(starts[2].back());
    EXPECT_EQ(four->held_rounds.size(), 16u);
    EXPECT_EQ(move_asks(*four).size(), 1u);
    // Every ceremony's end passes: its rounds and the ask go.
    four.host.clock.advance_s(400);
    four->tick();
    EXPECT_TRUE(four->ceremonies.empty());
    EXPECT_TRUE(four->held_rounds.empty());
    EXPECT_TRUE(move_asks(*four).empty());
}

TEST(DeviceMoves, ADeclinedShareEndsItsCeremony) {
    AtTwo four(4);
    const auto frames = start_to_four(0, 5);
    four->frame(frames.front());
    const auto ask = move_asks(*four).at(0);
    const auto ceremony = four->ledger.asks().at(ask).first.subject;
    four->declined(ask);
    EXPECT_FALSE(four->ceremonies.contains(ceremony));
    EXPECT_TRUE(four->ended_ceremonies.contains(ceremony));
    EXPECT_TRUE(four->held_rounds.empty());
    // Its messages are ignored, start or round, until its end.
    for (const auto& f : frames) four->frame(f);
    EXPECT_TRUE(four->held_rounds.empty());
    EXPECT_TRUE(move_asks(*four).empty());
    four.host.clock.advance_s(moves::kStartLifetime);
    four->tick();
    EXPECT_TRUE(four->ended_ceremonies.empty());
}

TEST(DeviceMoves, AShareIsHeldFifteenMinutesAndRunsTheHeldRounds) {
    AtTwo four(4);
    four->frame(start_to_four(0, 5).front());
    const auto ask = move_asks(*four).at(0);
    const auto taken_at = four.host.clock.now_s();
    ASSERT_TRUE(four->secret(ask, crypto::SecretBytes(fixture::group().stored(2, 4))));
    ASSERT_TRUE(four->share.has_value());
    EXPECT_EQ(four->share_until, taken_at + 900);
    // The held start went to the mover, which signs with the starter.
    EXPECT_TRUE(four->held_rounds.empty());
    ASSERT_TRUE(four->mover.active().has_value());
    EXPECT_LE(four->next_tick().value(), (taken_at + 900) * 1000);

    // The starter's round never comes: the attempt runs out, the starter
    // counts as silent once, and so does the attempt for the head.
    const auto& active = *four->mover.active();
    const auto end = std::min(active.deadline, active.start.body.end);
    *four.host.clock.ms = end * 1000;
    four->tick();
    EXPECT_FALSE(four->mover.active().has_value());
    EXPECT_EQ(four->retiring, (std::map<member::KeyBytes, std::uint32_t>{{fixture::group().key(0), 1}}));
    ASSERT_TRUE(four->move_attempts.has_value());
    EXPECT_EQ(*four->move_attempts, std::pair(moving::two().state_id(), std::uint32_t{1}));

    // Dropped at the first check at T + 900, not before, and the attempt
    // it signs in (begun a second before) with it.
    *four.host.clock.ms = (taken_at + 899) * 1000;
    four->tick();
    EXPECT_TRUE(four->share.has_value());
    four->frame(start_to_four(1, 7, taken_at + 899).front());
    ASSERT_TRUE(four->mover.active().has_value());
    *four.host.clock.ms = (taken_at + 900) * 1000;
    EXPECT_FALSE(four->current_share().has_value());
    EXPECT_FALSE(four->share.has_value());
    EXPECT_FALSE(four->mover.active().has_value());

    // A second share for a move nobody needs now is refused.
    four->frame(start_to_four(1, 6, taken_at + 900).front());
    const auto again = move_asks(*four);
    ASSERT_EQ(again.size(), 1u);
    auto m = four->member();
    m.live_room = moving::two().state_id();
    ASSERT_TRUE(four->commit_member(must(saved::Membership::checked(std::move(m))),
                                    runtime::next::Plain{}));
    ASSERT_TRUE(four->done(four->ledger.outstanding().value()));
    // Once no move is needed the counts are gone, and so is the ask.
    EXPECT_TRUE(four->retiring.empty());
    EXPECT_FALSE(four->move_attempts.has_value());
    EXPECT_TRUE(move_asks(*four).empty());
    EXPECT_EQ(error_of(four->secret(again[0], crypto::SecretBytes(fixture::group().stored(2, 4)))),
              state_text("a secret for a request that's no longer open"));
}

TEST(DeviceMoves, SignersAreThisDeviceAndThePreferredOthersInKeyOrder) {
    AtTwo zero(0);
    const auto now = zero.host.clock.now_s();
    const auto key = [](std::size_t d) { return fixture::group().key(d); };
    const auto& record = zero->record;
    std::optional<std::size_t> host, approver;
    for (std::size_t d = 1; d < 5; ++d) (record.kind(key(d)) ? host : approver) = d;
    ASSERT_TRUE(host && approver);

    struct Case {
        const char* name;
        std::map<std::size_t, std::uint64_t> heard_ago;
        std::map<std::size_t, std::uint32_t> silent;
        std::size_t first;
        std::size_t second;
        bool first_wins;
    };
    const std::vector<Case> cases = {
        {"recently heard before not", {{4, 10}}, {}, 4, 1, true},
        {"heard exactly 120 s ago is not recent", {{4, 120}, {1, 119}}, {}, 1, 4, true},
        {"fewer silent attempts first", {{1, 5}, {4, 5}}, {{1, 2}, {4, 1}}, 4, 1, true},
        {"recent agent host before approver", {{*host, 50}, {*approver, 5}}, {}, *host, *approver, true},
        {"a later heard first, neither recent", {{1, 500}, {4, 300}}, {}, 4, 1, true},
        {"heard at all before never", {{4, 900}}, {}, 4, 1, true},
        {"then by key", {}, {}, 1, 4, key(1) < key(4)},
    };
    for (const auto& c : cases) {
        zero->last_heard.clear();
        zero->retiring.clear();
        for (const auto& [d, ago] : c.heard_ago) zero->last_heard[key(d)] = now - ago;
        for (const auto& [d, n] : c.silent) zero->retiring[key(d)] = n;
        EXPECT_EQ(zero->prefers(key(c.first), key(c.second), now), c.first_wins) << c.name;
        EXPECT_EQ(zero->prefers(key(c.second), key(c.first), now), !c.first_wins) << c.name;
        // Threshold 2: this device and the one member it prefers most.
        const auto signers = zero->signers();
        ASSERT_EQ(signers.size(), 2u) << c.name;
        EXPECT_EQ(signers[0], key(0)) << c.name;
        for (std::size_t d = 1; d < 5; ++d)
            if (key(d) != signers[1]) {
                EXPECT_TRUE(zero->prefers(signers[1], key(d), now)) << c.name;
            }
    }
}

TEST(DeviceMoves, ASavedMoveWaitsBehindAnOutstandingWriteAndRestartsTheSearch) {
    AtTwo four(4);
    ASSERT_TRUE(four->commit_member(four->member(), runtime::next::Plain{}));
    auto first = moving::state(moving::membership(), 8);
    auto second = moving::state(moving::membership(), 9);
    std::vector<moves::Step> steps;
    steps.emplace_back(moves::Save{first});
    four->moved(std::move(steps));
    steps.clear();
    steps.emplace_back(moves::Save{second});
    four->moved(std::move(steps));
    ASSERT_TRUE(four->pending_saved.has_value());
    EXPECT_EQ(four->pending_saved->revision, 9u);
    // The write lands: the kept state is committed for the mover.
    (void)four->done(four->ledger.outstanding().value());
    EXPECT_FALSE(four->pending_saved.has_value());
    const auto* moved = std::get_if<runtime::next::Moved>(
        &std::get<runtime::then::Commit>(*four->ledger.outstanding_then()).next);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->version, 9u);

    // A move published while a search runs: the next starts as it ends.
    four->search = runtime::search::Asking{};
    steps.clear();
    steps.emplace_back(moves::Done{{}, crypto::Bytes{1, 2, 3}});
    four->moved(std::move(steps));
    EXPECT_TRUE(four->search_again);
    four->end_search();
    EXPECT_EQ(four->search_at, four.host.clock.now_s());
}

}  // namespace
}  // namespace relvo_core::test
