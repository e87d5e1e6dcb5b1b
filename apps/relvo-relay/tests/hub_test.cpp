// The relay's rules without sockets, where the clock is ours to set: the
// credential window, nonce memory, rooms made while signers wait, moves and
// the live room, signatures checked outside the steps taken on the
// hub's thread, messages held for members signing in, side-band query
// limits, setup channels, and where connections stand in the budget.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <malloc.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "relvo_relay/hub.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using namespace relvo_relay;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_ssh_auth::cc_key::RelayKey;
using relvo_relay_testing::filled;
using relvo_relay_testing::TempDir;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;

constexpr std::uint64_t kNow = 1'700'000'000;

// Every test of this program runs with the hub's check on: a use of the
// store's database from inside the hub (any of its entry points) ends the
// test, saying so.
class HubOffTheDatabase : public ::testing::Environment {
public:
    void SetUp() override { Store::strict_hub_checks(); }
};
[[maybe_unused]] ::testing::Environment* const hub_off_the_database =
    ::testing::AddGlobalTestEnvironment(new HubOffTheDatabase);

Message bytes(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

RelayKey relay_key(std::uint8_t b) { return *RelayKey::from_secret_bytes(filled(b)); }
frames::Key33 relay_public_key(std::uint8_t b) { return relay_key(b).public_key(); }

Address address(std::uint8_t last) { return ipv4_address({10, 0, 0, last}); }

std::string text_of(const std::vector<Outgoing>& out) {
    if (out.size() != 1 || out[0].kind != Outgoing::Kind::Text) return "<not one text>";
    return std::string(out[0].data->begin(), out[0].data->end());
}

std::string closed_why(const std::vector<Outgoing>& out) {
    if (out.size() != 1 || out[0].kind != Outgoing::Kind::Close) return "<not one close>";
    return std::to_string(out[0].code) + " " + out[0].reason;
}

// A query taken in steps as the server takes it, and its writes committed:
// "later" when it waits for its limits, else its answer.
std::string answered(Hub& hub, ConnId conn, const Message& frame, std::uint64_t now) {
    Hub::Step step = hub.begin(conn, frame, now);
    if (step.later) return step.out.empty() && !step.check ? std::string("later") : std::string("?");
    std::vector<Outgoing> out = std::move(step.out);
    while (step.check) {
        step.check->run();
        step = hub.finish(conn, frame, now, *step.check);
        std::ranges::move(step.out, std::back_inserter(out));
    }
    std::ranges::move(hub.settle(), std::back_inserter(out));
    return text_of(out);
}

TEST(Target, OnlyTheRelaysAddresses) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Row {
        std::string target;
        std::optional<Target::Kind> kind;
        TargetError error = TargetError::NotFound;
    };
    const std::vector<Row> rows = {
        {"/v3/room/" + id + "?role=signer", Target::Kind::Signer},
        {"/v3/room/" + id + "?role=requester", Target::Kind::Requester},
        {"/setup/" + id + "?single=true", Target::Kind::Setup},
        {"/v3/room/" + id + "?role=admin", std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id, std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id + "?", std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id + "?role=signer&x=1", std::nullopt, TargetError::BadRequest},
        {"/setup/" + id + "?single=false", std::nullopt, TargetError::BadRequest},
        {"/v3/room/0123456789ABCDEF0123456789abcdef?role=signer", std::nullopt},
        {"/v3/room/" + id.substr(1) + "?role=signer", std::nullopt},
        {"/v3/room/" + id + "0?role=signer", std::nullopt},
        {"/v3/room/" + id + "/?role=signer", std::nullopt},
        {"/v2/room/" + id + "?role=signer", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto t = parse_target(row.target);
        if (row.kind) {
            ASSERT_TRUE(t) << row.target;
            EXPECT_EQ(t->kind, *row.kind) << row.target;
            EXPECT_EQ(frames::room_id_hex(t->id), id);
        } else {
            ASSERT_FALSE(t) << row.target;
            EXPECT_EQ(t.error(), row.error) << row.target;
        }
    }
}

TEST(Hub, CredentialTimesWithinFiveMinutesAndNoncesRememberedTenMinutes) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    Hub hub;
    ConnId next = 1;
    hub.open(next, a.target(Target::Kind::Signer));
    ASSERT_TRUE(hub.binary(next, a.auth(kNow), kNow).empty());
    ASSERT_EQ(text_of(hub.binary(next++, a.init(), kNow)), kRoomMade);

    struct Row {
        std::uint64_t time;
        bool taken;
    };
    for (const Row& row : {Row{kNow - 300, true}, Row{kNow + 300, true}, Row{kNow - 301, false},
                           Row{kNow + 301, false}}) {
        hub.open(next, a.target(Target::Kind::Signer));
        const auto out = hub.binary(next++, a.auth(row.time), kNow);
        EXPECT_EQ(out.empty(), row.taken) << row.time;
        if (!row.taken) {
            EXPECT_EQ(closed_why(out), "1008 " + std::string(kOutOfWindow));
        }
    }

    const RelayKey relay = relay_key(3);
    const Message first = a.token(relay, kNow, filled(9));
    hub.open(next, a.target(Target::Kind::Requester));
    ASSERT_TRUE(hub.binary(next++, first, kNow + 300).empty());
    // Replayed at the last second the token's time still allows.
    hub.open(next, a.target(Target::Kind::Requester));
    EXPECT_EQ(closed_why(hub.binary(next++, first, kNow + 300)), "1008 " + std::string(kReplayed));
    // Long after, the nonce is forgotten: a new token may carry it again.
    const std::uint64_t later = kNow + 300 + kNonceMemory + 1;
    hub.open(next, a.target(Target::Kind::Requester));
    EXPECT_TRUE(hub.binary(next++, a.token(relay, later, filled(9)), later).empty());
}

TEST(Hub, SignersWaitingForTheirRoomAreLetInWhenItIsMade) {
    const TestGroup g(1);
    const TestRoom a(g, 10), other(g, 11);
    Hub hub;
    for (ConnId c : {1, 2, 3}) hub.open(c, a.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(1, a.auth(kNow), kNow).empty());
    EXPECT_TRUE(hub.binary(2, a.auth(kNow), kNow).empty());
    // Signed over the room's id, but with a key that turns out not to be
    // the room's.
    EXPECT_TRUE(hub.binary(3, a.auth(kNow, &other.key), kNow).empty());

    // Before the room is known: no data, and side-band queries can't be
    // resolved.
    EXPECT_EQ(text_of(hub.binary(2, a.registration(relay_key(3)), kNow)),
              std::string(kCannotResolve) + frames::room_id_hex(a.id));
    EXPECT_EQ(text_of(hub.binary(2, move(a, other, 1), kNow)),
              std::string(kCannotResolve) + frames::room_id_hex(a.id));

    const auto made = hub.binary(1, a.init(), kNow);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].to, 3u);
    EXPECT_EQ(made[0].code, kClosePolicy);
    EXPECT_EQ(made[0].reason, kNotRoomKey);
    EXPECT_EQ(made[1].to, 1u);
    EXPECT_EQ(std::string(made[1].data->begin(), made[1].data->end()), kRoomMade);

    const auto sent = hub.binary(2, bytes("hello"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 1u);
    EXPECT_TRUE(hub.binary(3, bytes("dropped"), kNow).empty());
    // Made again: the same answer, nothing changes.
    EXPECT_EQ(text_of(hub.binary(2, a.init(), kNow)), kRoomMade);
}

TEST(Hub, MovesDecideTheLiveRoom) {
    const TestGroup g(1), stranger(2);
    const TestRoom a(g, 10), b(g, 11), c(g, 12), elsewhere(stranger, 13);
    const RelayKey relay = relay_key(3);
    Hub hub;
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);

    struct Row {
        const char* what;
        Message frame;
        std::string_view answer;
    };
    const Message full = move(a, c, 2);
    const Message cut = std::make_shared<const Bytes>(full->begin(), full->end() - 3);
    const std::vector<Row> rows = {
        {"a to b", move(a, b, 1), kMoved},
        {"again", move(a, b, 1), kMoved},
        {"b to c at b's own position", move(b, c, 1), kMoveFailed},
        {"from a room never known", move(elsewhere, c, 5), kMoveFailed},
        {"signed by another group", move(TestRoom(stranger, 10), c, 5), kMoveFailed},
        {"133 bytes", cut, kMoveFailed},
        {"under the old live room", a.registration(relay), kEndorsementFailed},
        {"under the live room", b.registration(relay), kRegistered},
        {"under a room of another group", elsewhere.registration(relay), kEndorsementFailed},
        {"a to c", move(a, c, 2), kMoved},
        {"b now old", b.registration(relay), kEndorsementFailed},
        {"c live", c.registration(relay), kRegistered},
        {"a relay frame nobody knows", bytes("\xff\x07"), kUnknownFrame},
        {"a wake from a signer", bytes("\xff\x05"), kUnknownFrame},
        {"a lone 0xff", bytes("\xff"), kUnknownFrame},
    };
    for (const auto& row : rows) EXPECT_EQ(text_of(hub.binary(1, row.frame, kNow)), row.answer) << row.what;

    // Signers of the rooms that moves made come in as members.
    hub.open(2, c.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(2, c.auth(kNow), kNow).empty());
    hub.open(3, c.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(3, c.auth(kNow), kNow).empty());
    const auto sent = hub.binary(2, bytes("in c"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 3u);
}

// Every signature is checked by the check that begin() hands out, never in
// begin() or finish() (which the server runs on the hub's thread), and each
// message costs one check (a requester token two signatures: its
// endorsement and its own), a refused registration too however many rooms
// its group has had.
TEST(Hub, SignaturesAreCheckedOnlyInTheCheckAndOnceAMessage) {
    const TestGroup g(1);
    std::deque<TestRoom> rooms;
    for (int i = 0; i < 64; ++i) rooms.emplace_back(g, static_cast<std::uint8_t>(10 + i));
    const TestRoom& a = rooms.front();
    const TestRoom& live = rooms.back();
    const TestRoom elsewhere(TestGroup(2), 9);
    Limits limits;
    limits.queries_per_connection = limits.queries_per_address = 1000;
    limits.writes_at_once = 1000;
    limits.moves_at_once = 64;
    Hub hub(limits, nullptr);
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    for (std::size_t i = 1; i < rooms.size(); ++i) {
        ASSERT_EQ(text_of(hub.binary(1, move(rooms[i - 1], rooms[i], static_cast<std::uint32_t>(i)), kNow)), kMoved);
    }
    hub.open(2, live.target(Target::Kind::Requester));
    hub.open(3, live.target(Target::Kind::Signer));
    hub.binary(3, live.auth(kNow), kNow);

    struct Row {
        const char* what;
        ConnId conn;
        Message message;
        std::uint64_t signatures;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"a token", 2, live.token(relay_key(3), kNow, filled(1)), 2, ""},
        {"a wake", 2, std::make_shared<const Bytes>(*[&] {
             Bytes w{0xFF, 0x05};
             const Message t = live.token(relay_key(3), kNow, filled(2));
             w.insert(w.end(), t->begin(), t->end());
             return std::make_shared<const Bytes>(w);
         }()),
         2, ""},
        {"a registration", 1, live.registration(relay_key(4)), 1, std::string(kRegistered)},
        {"an endorsement by the oldest room", 1, a.registration(relay_key(5)), 1, std::string(kEndorsementFailed)},
        {"an endorsement by another group's room", 3, elsewhere.registration(relay_key(5)), 1,
         std::string(kEndorsementFailed)},
        {"a move to a place already passed", 1, move(rooms[62], live, 62), 0, std::string(kMoveFailed)},
        {"a room made again", 1, a.init(), 1, std::string(kRoomMade)},
    };
    // Nor is the store written to in begin() or finish(), which run on the
    // hub's thread: a change waits for the writer (here, settle()),
    // and so does its answer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::uint64_t before = frames::signatures_checked_here();
        const std::uint64_t writes = Store::writes_here();
        Hub::Step step = hub.begin(row.conn, row.message, kNow);
        EXPECT_EQ(frames::signatures_checked_here(), before);
        ASSERT_EQ(step.check.has_value(), row.signatures > 0);
        if (!step.check) {
            EXPECT_EQ(text_of(step.out), row.answer);
            continue;
        }
        step.check->run();
        EXPECT_EQ(frames::signatures_checked_here(), before + row.signatures);
        auto done = hub.finish(row.conn, row.message, kNow, *step.check);
        EXPECT_EQ(frames::signatures_checked_here(), before + row.signatures);
        EXPECT_EQ(Store::writes_here(), writes);
        EXPECT_FALSE(done.check);
        const bool writes_row = row.answer == kRegistered;
        EXPECT_EQ(hub.writes_queued(), writes_row);
        if (writes_row) {
            EXPECT_TRUE(done.out.empty());
        }
        std::ranges::move(hub.settle(), std::back_inserter(done.out));
        EXPECT_EQ(Store::writes_here(), writes + (writes_row ? 1 : 0));
        if (row.answer.empty()) {
            EXPECT_TRUE(done.out.empty());
        } else {
            EXPECT_EQ(text_of(done.out), row.answer);
        }
    }
    // A signer's authentication, checked alone.
    hub.open(4, live.target(Target::Kind::Signer));
    const std::uint64_t before = frames::signatures_checked_here();
    Hub::Step step = hub.begin(4, live.auth(kNow), kNow);
    ASSERT_TRUE(step.check);
    step.check->run();
    EXPECT_TRUE(hub.finish(4, live.auth(kNow), kNow, *step.check).out.empty());
    EXPECT_EQ(frames::signatures_checked_here(), before + 1);
}

// A registration checked against the live room of when it came, while the
// group moved on: it is checked again against the room live now.
TEST(Hub, ARegistrationIsCheckedAgainstTheRoomLiveWhenItIsApplied) {
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11);
    Hub hub;
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    hub.open(2, a.target(Target::Kind::Signer));
    hub.binary(2, a.auth(kNow), kNow);

    const Message registration = b.registration(relay_key(3));
    Hub::Step step = hub.begin(1, registration, kNow);
    ASSERT_TRUE(step.check);
    step.check->run();
    EXPECT_EQ(step.check->failed, kEndorsementFailed);  // a is live
    ASSERT_EQ(text_of(hub.binary(2, move(a, b, 1), kNow)), kMoved);
    step = hub.finish(1, registration, kNow, *step.check);
    ASSERT_TRUE(step.check);
    EXPECT_TRUE(step.out.empty());
    step.check->run();
    EXPECT_TRUE(hub.finish(1, registration, kNow, *step.check).out.empty());
    EXPECT_EQ(text_of(hub.settle()), kRegistered);
}

// With a writer of its own (as a server runs it), the hub answers a change
// only once it is written: the room is known at once, its pending signers
// are let in and "OK:" said once the store has it. A move into a known room
// is read back as stored, so the position it was raised to holds. A room
// keeps 64 keys and says so of the 65th. A commit that fails is answered as
// not kept and the room is unknown again.
TEST(Hub, ChangesAreAnsweredOnceStored) {
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11);
    Limits limits;
    limits.queries_per_connection = limits.queries_per_address = 1000;
    limits.writes_at_once = 1000;
    limits.room_idle_seconds = 100;
    TempDir dir;
    std::shared_ptr<Store> store = std::move(*Store::open(dir.path(), limits));
    Hub hub(limits, nullptr, false, store);
    hub.writes_off();
    for (ConnId c : {1, 2}) {
        hub.open(c, a.target(Target::Kind::Signer));
        hub.binary(c, a.auth(kNow), kNow);
    }
    EXPECT_TRUE(hub.binary(1, a.init(), kNow).empty());
    EXPECT_TRUE(hub.writes_queued());
    EXPECT_EQ(text_of(hub.settle()), kRoomMade);
    // 2, pending till then, is in.
    ASSERT_EQ(hub.binary(2, bytes("in"), kNow).size(), 1u);

    const auto asked = [&](const Message& m) {
        auto out = hub.binary(1, m, kNow);
        std::ranges::move(hub.settle(), std::back_inserter(out));
        return text_of(out);
    };
    // a (0) to b (1) and back to a (2): a, cached at 0, now stands at 2.
    ASSERT_EQ(asked(move(a, b, 1)), kMoved);
    ASSERT_EQ(asked(move(b, a, 2)), kMoved);
    EXPECT_EQ(asked(move(a, b, 2)), kMoveFailed);
    EXPECT_EQ(asked(move(a, b, 3)), kMoved);

    for (std::uint8_t k = 0; k < kRegistrationsPerRoom; ++k) {
        ASSERT_EQ(asked(b.registration(relay_key(static_cast<std::uint8_t>(100 + k)))), kRegistered) << int(k);
    }
    EXPECT_EQ(asked(b.registration(relay_key(99))), kRegistrationsFull);
    EXPECT_EQ(asked(b.registration(relay_key(100))), kRegistered);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const TestGroup h(2);
    const TestRoom c(h, 12);
    hub.open(3, c.target(Target::Kind::Signer));
    hub.binary(3, c.auth(kNow), kNow);
    EXPECT_TRUE(hub.binary(3, c.init(), kNow).empty());
    EXPECT_EQ(text_of(hub.settle()), kStoreFailed);
    hub.open(4, c.target(Target::Kind::Requester));
    EXPECT_EQ(closed_why(hub.binary(4, c.token(relay_key(3), kNow, filled(1)), kNow)),
              "1008 " + std::string(kNoSuchRoom));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(hub.binary(3, c.init(), kNow).empty());
    EXPECT_EQ(text_of(hub.settle()), kRoomMade);

    // Expiry is decided in the sweep and written by the writer too.
    for (ConnId conn : {1, 2, 3, 4}) hub.closed(conn, 1'000);
    hub.sweep(1'000, kNow);
    hub.settle();
    ASSERT_EQ(hub.groups(), 2u);
    const std::uint64_t writes = Store::writes_here();
    hub.sweep(2'000, kNow + limits.room_idle_seconds + 1);
    EXPECT_EQ(Store::writes_here(), writes);
    EXPECT_TRUE(hub.writes_queued());
    hub.settle();
    EXPECT_EQ(hub.groups(), 0u);
}

// A registration in a room whose own write is still queued rests on it:
// when the room's commit fails, the registration, queued behind it, is
// answered as not kept with it, though its own commit would have held; the
// room's maker is told so too, nothing is booked on the registrant, and
// neither is stored after a restart. The hub used no database meanwhile.
TEST(Hub, ARegistrationFailsWithTheRoomItWasPlannedIn) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    TempDir dir;
    const Address maker = address(1), registrant = address(2);
    {
        std::shared_ptr<Store> store = std::move(*Store::open(dir.path(), Limits{}));
        Hub hub(Limits{}, nullptr, false, store);
        hub.writes_off();
        hub.open(1, a.target(Target::Kind::Signer), maker);
        hub.binary(1, a.auth(kNow), kNow);
        EXPECT_TRUE(hub.binary(1, a.init(), kNow).empty());
        std::vector<Write> batch = hub.take_writes();
        ASSERT_EQ(batch.size(), 1u);
        // Known at once: a second signer, waiting for the room to be
        // stored, registers in it.
        hub.open(2, a.target(Target::Kind::Signer), registrant);
        EXPECT_TRUE(hub.binary(2, a.auth(kNow), kNow).empty());
        EXPECT_TRUE(hub.binary(2, a.registration(relay_key(3)), kNow).empty());
        EXPECT_EQ(store->bytes_from(registrant), kStoredRegistrationCost);

        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const bool held = store->commit(batch);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        EXPECT_FALSE(held);
        hub.give_written(std::move(batch), held);
        std::map<ConnId, std::string> told;
        while (hub.more_written()) {
            for (const Outgoing& o : hub.written_step()) told[o.to] = std::string(o.data->begin(), o.data->end());
        }
        EXPECT_EQ(told, (std::map<ConnId, std::string>{{1, std::string(kStoreFailed)}, {2, std::string(kStoreFailed)}}));
        // Nothing is left for the writer's next commit.
        EXPECT_FALSE(hub.writes_queued());
        EXPECT_TRUE(hub.settle().empty());
        EXPECT_EQ(store->bytes_from(registrant), 0u);
        EXPECT_EQ(hub.rooms(), 0u);
    }
    auto again = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE((*again)->room(a.id));
    EXPECT_FALSE((*again)->registered(a.id, relay_public_key(3)));
    EXPECT_EQ((*again)->bytes_from(registrant), 0u);
    EXPECT_EQ(Store::database_uses_in_hub(), 0u);
}

// A seat rests on its room being kept: those who come while the room's
// making is being committed wait for it (a requester is told there is no
// such room), and when the commit fails, nobody is in it. Once it is made
// again and stored, those still waiting are seated.
TEST(Hub, NobodyIsSeatedInARoomUntilItIsStored) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    TempDir dir;
    std::shared_ptr<Store> store = std::move(*Store::open(dir.path(), Limits{}));
    Hub hub(Limits{}, nullptr, false, store);
    hub.writes_off();
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    EXPECT_TRUE(hub.binary(1, a.init(), kNow).empty());
    std::vector<Write> batch = hub.take_writes();
    ASSERT_EQ(batch.size(), 1u);
    for (ConnId c : {2, 3}) {
        hub.open(c, a.target(Target::Kind::Signer));
        EXPECT_TRUE(hub.binary(c, a.auth(kNow), kNow).empty());
    }
    hub.open(4, a.target(Target::Kind::Requester));
    EXPECT_EQ(closed_why(hub.binary(4, a.token(relay_key(3), kNow, filled(1)), kNow)),
              "1008 " + std::string(kNoSuchRoom));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const bool held = store->commit(batch);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(held);
    EXPECT_EQ(text_of(hub.written(batch, held)), kStoreFailed);
    // Not kept: a message there reaches nobody.
    EXPECT_EQ(closed_why(hub.binary(3, bytes("hello"), kNow)), "1008 " + std::string(kNoSuchRoom));

    EXPECT_TRUE(hub.binary(1, a.init(), kNow).empty());
    EXPECT_EQ(text_of(hub.settle()), kRoomMade);
    const auto sent = hub.binary(2, bytes("in"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 1u);
}

// Messages sent in a room while a connection signs in are held for it from
// its opening on, let go once its credential checks out (before what comes
// after), and never sent to one refused.
TEST(Hub, MessagesSentWhileAMemberSignsInAreHeldForIt) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    Hub hub;
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    hub.open(2, a.target(Target::Kind::Signer));     // signs in below
    hub.open(3, a.target(Target::Kind::Requester));  // refused below

    const auto sent = hub.binary(1, bytes("early"), kNow);
    ASSERT_EQ(sent.size(), 2u);
    for (const Outgoing& o : sent) {
        EXPECT_TRUE(o.to == 2 || o.to == 3) << o.to;
        EXPECT_TRUE(o.held);
    }
    // Sent while 2's authentication is being checked.
    Hub::Step step = hub.begin(2, a.auth(kNow), kNow);
    ASSERT_TRUE(step.check);
    step.check->run();
    const auto meanwhile = hub.binary(1, bytes("meanwhile"), kNow);
    ASSERT_EQ(meanwhile.size(), 2u);
    EXPECT_TRUE(meanwhile[0].held && meanwhile[1].held);
    const auto seated = hub.finish(2, a.auth(kNow), kNow, *step.check).out;
    ASSERT_EQ(seated.size(), 1u);
    EXPECT_EQ(seated[0].to, 2u);
    EXPECT_EQ(seated[0].kind, Outgoing::Kind::Release);
    const auto after = hub.binary(1, bytes("after"), kNow);
    ASSERT_EQ(after.size(), 2u);
    for (const Outgoing& o : after) EXPECT_EQ(o.held, o.to == 3) << o.to;

    // 3's token doesn't verify: it is closed, and nothing is let go.
    EXPECT_EQ(closed_why(hub.binary(3, a.token(relay_key(3), kNow + 301, filled(1)), kNow)),
              "1008 " + std::string(kOutOfWindow));
    const auto last = hub.binary(1, bytes("last"), kNow);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].to, 2u);
    EXPECT_FALSE(last[0].held);
}

// Side-band queries that would be checked: at most so many a second on one
// connection and from one address; the rest wait (nothing done, nothing
// counted) until the next second counts anew. Queries that need no check
// aren't counted.
TEST(Hub, SideBandQueriesAreLimitedPerConnectionAndPerAddress) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    Limits limits;
    limits.queries_per_connection = 2;
    limits.queries_per_address = 3;
    Hub hub(limits, nullptr);
    for (ConnId c : {1, 2, 3}) {
        hub.open(c, a.target(Target::Kind::Signer), address(c == 3 ? 2 : 1));
        hub.binary(c, a.auth(kNow), kNow);
    }
    const auto answer = [&](ConnId conn, const Message& frame, std::uint64_t now) {
        return answered(hub, conn, frame, now);
    };
    const std::string made(kRoomMade), registered(kRegistered), unknown(kUnknownFrame);
    struct Row {
        ConnId conn;
        Message frame;
        std::uint64_t now;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {1, a.init(), kNow, made},
        {1, bytes("\xff\x07"), kNow, unknown},  // no check, not counted
        {1, a.registration(relay_key(3)), kNow, registered},
        {1, a.registration(relay_key(3)), kNow, "later"},  // the connection's two
        {2, a.registration(relay_key(3)), kNow, registered},
        {2, a.registration(relay_key(3)), kNow, "later"},  // the address's three
        {2, a.registration(relay_key(3)), kNow, "later"},  // and not counted
        {3, a.registration(relay_key(3)), kNow, registered},  // another address
        {1, a.registration(relay_key(3)), kNow + 1, registered},
        {2, a.registration(relay_key(3)), kNow + 1, registered},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(answer(rows[i].conn, rows[i].frame, rows[i].now), rows[i].answer) << "row " << i;
    }
}

TEST(Hub, SetupChannelsHoldForTheSecondEndAndEndTogether) {
    const Target t{Target::Kind::Setup, frames::RoomId{}};
    Hub hub;
    EXPECT_TRUE(hub.open(1, t).empty());
    EXPECT_TRUE(hub.binary(1, bytes("one"), kNow).empty());
    EXPECT_TRUE(hub.binary(1, bytes("\xff\x02 not for the relay"), kNow).empty());
    const auto joined = hub.open(2, t);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(*joined[0].data, *bytes("one"));
    EXPECT_EQ(*joined[1].data, *bytes("\xff\x02 not for the relay"));
    EXPECT_EQ(closed_why(hub.open(3, t)), "1008 " + std::string(kSetupFull));
    EXPECT_TRUE(hub.closed(3).empty());  // the refused third changes nothing

    const auto back = hub.binary(2, bytes("two"), kNow);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].to, 1u);
    EXPECT_EQ(closed_why(hub.closed(1)), "1000 " + std::string(kOtherEndLeft));
    EXPECT_TRUE(hub.closed(2).empty());

    // The id is free again; an end alone may hold only so much.
    hub.open(4, t);
    for (std::size_t i = 0; i < kQueueMessages; ++i) ASSERT_TRUE(hub.binary(4, bytes("x"), kNow).empty());
    EXPECT_EQ(closed_why(hub.binary(4, bytes("x"), kNow)), "1008 " + std::string(kSetupHeld));
}

}  // namespace

namespace {

using relvo_relay_testing::move;

Message sized(std::size_t n) { return std::make_shared<const Bytes>(n, std::uint8_t{7}); }


Target channel(std::uint8_t n) {
    Target t{Target::Kind::Setup, frames::RoomId{}};
    t.id[0] = n;
    return t;
}

TEST(HubLimits, SetupHoldingsAreBookedPerAddressAndInAll) {
    // Each 1000-byte message costs its buffer and its records.
    const std::size_t each = message_cost(1000);
    Limits limits;
    limits.memory_per_address = kChannelCost * 2 + 3 * each;
    // Four channels and five messages, and less than a message or a
    // channel more, in the unproven connections' half: the first ends'.
    limits.memory = 2 * (4 * kChannelCost + 5 * each + kMessageCost);
    limits.room_memory = limits.token_memory = 0;  // all of it the connections'
    auto ledger = std::make_shared<Ledger>(limits);
    Hub hub(limits, ledger);
    const Address a = address(1), b = address(2), c = address(3);
    hub.open(1, channel(1), a);
    hub.open(2, channel(2), a);
    hub.open(3, channel(3), b);
    hub.open(4, channel(4), c);
    EXPECT_EQ(ledger->held(), 4 * kChannelCost);
    const std::string full = "1008 " + std::string(kSetupHeld);

    EXPECT_TRUE(hub.binary(1, sized(1000), kNow).empty());
    EXPECT_TRUE(hub.binary(1, sized(1000), kNow).empty());
    EXPECT_TRUE(hub.binary(2, sized(1000), kNow).empty());
    // a's three messages are all its share may hold; the refused channel's
    // own holding goes at once.
    EXPECT_EQ(closed_why(hub.binary(2, sized(1), kNow)), full);
    EXPECT_EQ(ledger->held_by(a), 2 * kChannelCost + 2 * each);
    EXPECT_TRUE(hub.binary(3, sized(1000), kNow).empty());
    EXPECT_TRUE(hub.binary(3, sized(1000), kNow).empty());
    EXPECT_TRUE(hub.binary(4, sized(1000), kNow).empty());
    // The budget is spent: a new channel is refused with its reason, and
    // c, well under its own share, has its holding refused too (which
    // gives back what its channel held).
    EXPECT_EQ(closed_why(hub.open(6, channel(6), address(4))), "1008 " + std::string(kMemoryInAll));
    EXPECT_EQ(closed_why(hub.binary(4, sized(1000), kNow)), full);
    EXPECT_EQ(ledger->held(), 4 * kChannelCost + 4 * each);

    // The second end takes what was held: it is no longer the relay's to
    // hold (the second end's queue counts it from here).
    EXPECT_EQ(hub.open(5, channel(1), b).size(), 2u);
    EXPECT_EQ(ledger->held_by(a), 2 * kChannelCost);
    for (ConnId id : {1, 2, 3, 4, 5, 6}) hub.closed(id);
    EXPECT_EQ(ledger->held(), 0u);
}

// A message is booked for all the allocator took for its buffer, from the
// heap's small blocks to the blocks it maps on pages of their own, up to the
// largest buffer a connection reads into.
TEST(HubLimits, AMessageIsBookedForAllTheAllocatorTakes) {
    for (const std::size_t n : {std::size_t{1000}, std::size_t{64} << 10, std::size_t{128} << 10,
                                std::size_t{200'000}, kMaxMessage + 16}) {
        const crypto::Bytes buffer(n);
        // The block as used, and the allocator's header before it.
        EXPECT_GE(message_cost(buffer.capacity()), malloc_usable_size(const_cast<std::uint8_t*>(buffer.data())) + 16)
            << n << " bytes";
    }
}

// Rooms and registrations are kept in the store, each booked on the
// address that made it; remembered tokens in their own share of the
// memory. Past the address's share a room or registration is refused with
// the share's text, past the store's budget with its own; a token past the
// share in all pushes out the oldest of the room with the most (here its
// own). The connections' part of the budget never sees them. Tokens go
// once their time is up; rooms once their group has been unused for the
// idle time, and not before.
TEST(HubLimits, RoomsAndRegistrationsAreStoredTokensRememberedInTheirShare) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), c(h, 12);
    Limits limits;
    limits.room_idle_seconds = 100;
    limits.store_per_address = kStoredRoomCost + 3 * kStoredRegistrationCost;
    limits.store = limits.store_per_address + kStoredRoomCost - 1;
    limits.token_memory_per_address = kTokenCost;
    limits.token_memory = 2 * kTokenCost;
    limits.memory = limits.room_memory + limits.token_memory + (1u << 20);
    auto ledger = std::make_shared<Ledger>(limits);
    std::shared_ptr<Store> store = std::move(*Store::in_memory(limits));
    Hub hub(limits, ledger, false, store);
    const Address maker = address(1), other = address(2), third = address(3);
    constexpr std::uint64_t at = 5'000'000;
    const auto token = [&](ConnId id, const Address& from, std::uint64_t now, std::uint8_t nonce) {
        hub.open(id, a.target(Target::Kind::Requester), from, at);
        return hub.binary(id, a.token(relay_key(3), now, filled(nonce)), now);
    };

    hub.open(1, a.target(Target::Kind::Signer), maker, at);
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    EXPECT_EQ(store->bytes_from(maker), kStoredRoomCost);
    EXPECT_EQ(text_of(hub.binary(1, a.registration(relay_key(3)), kNow)), kRegistered);
    EXPECT_EQ(text_of(hub.binary(1, a.registration(relay_key(3)), kNow)), kRegistered);  // once
    EXPECT_EQ(text_of(hub.binary(1, a.registration(relay_key(4)), kNow)), kRegistered);
    EXPECT_EQ(store->bytes_from(maker), kStoredRoomCost + 2 * kStoredRegistrationCost);
    EXPECT_EQ(text_of(hub.binary(1, a.registration(relay_key(5)), kNow)), kRegistered);
    EXPECT_EQ(store->bytes_from(maker), limits.store_per_address);
    // The address's share is spent; the budget has room for less than
    // another room.
    EXPECT_EQ(text_of(hub.binary(1, a.registration(relay_key(6)), kNow)), kStoreFromAddress);
    hub.open(4, c.target(Target::Kind::Signer), third, at);
    hub.binary(4, c.auth(kNow), kNow);
    EXPECT_EQ(text_of(hub.binary(4, c.init(), kNow)), kStoreInAll);
    EXPECT_EQ(hub.rooms(), 1u);

    // Tokens have a share of their own, which the rooms didn't touch.
    EXPECT_TRUE(token(2, maker, kNow, 1).empty());
    EXPECT_EQ(ledger->kept_by(Kept::Tokens, maker), kTokenCost);
    EXPECT_EQ(closed_why(token(3, maker, kNow, 2)), "1008 " + std::string(kTokenMemoryFromAddress));
    EXPECT_TRUE(token(5, other, kNow, 3).empty());
    EXPECT_TRUE(token(6, third, kNow, 4).empty());
    EXPECT_EQ(ledger->kept(Kept::Tokens), 2 * kTokenCost);
    EXPECT_EQ(ledger->kept_by(Kept::Tokens, maker), 0u);
    EXPECT_EQ(ledger->kept_by(Kept::Tokens, third), kTokenCost);
    EXPECT_EQ(ledger->held(), 0u);
    for (ConnId id : {2, 3, 5, 6}) hub.closed(id, at);

    // The sweep forgets the tokens once their time is up, with no other
    // token coming; the room stays while its signer is there, whatever the
    // time.
    hub.sweep(at + 1'000, kNow + kNonceMemory - 1);
    EXPECT_EQ(ledger->kept(Kept::Tokens), 2 * kTokenCost);
    hub.sweep(at + 2'000, kNow + kNonceMemory);
    EXPECT_EQ(ledger->kept(Kept::Tokens), 0u);
    EXPECT_EQ(hub.rooms(), 1u);
    for (ConnId id : {1, 4}) hub.closed(id, at + 2'000);
    // Unused for the idle time, less a second, and then for all of it.
    hub.sweep(at + 101'999, kNow + kNonceMemory + 99);
    EXPECT_EQ(hub.rooms(), 1u);
    hub.sweep(at + 102'000, kNow + kNonceMemory + 100);
    EXPECT_EQ(hub.rooms(), 0u);
    EXPECT_EQ(store->bytes(), 0u);
    EXPECT_EQ(store->bytes_from(maker), 0u);
    EXPECT_EQ(ledger->all(), 0u);
}

// Rooms that many networks (IPv6 /32s) make and leave fill the store, and
// from then on new rooms are refused: no group is forgotten to make room,
// not even one whose devices are all offline, whose room is there for the
// requester that comes. Tokens that many networks leave behind fill their share and lock
// nobody out: a new token pushes out the oldest of the room with the most,
// so a flood's tokens crowd out only each other and an honest requester
// gets in; and the connections' part of the budget admits as many
// connections as it did before. Once the tokens' time is up and the
// flood's groups have been unused for the idle time, they are forgotten.
TEST(HubLimits, AFloodOfRoomsIsRefusedAndNoGroupIsForgottenForIt) {
    const std::size_t admission = kConnectionCost + kConnectionAllowance;
    Limits limits;
    limits.room_idle_seconds = 100;
    limits.store_per_address = 2 * kStoredRoomCost;
    limits.store = 8 * kStoredRoomCost;
    limits.room_memory = 64u << 10;
    limits.token_memory_per_address = kTokenCost;
    limits.token_memory = 6 * kTokenCost;
    limits.memory = limits.room_memory + limits.token_memory + 4 * admission;
    limits.memory_per_address = 1u << 30;
    limits.connections_per_address = 1000;
    auto ledger = std::make_shared<Ledger>(limits);
    Hub hub(limits, ledger);
    const auto network = [](std::uint16_t n) {
        std::array<std::uint8_t, 16> b{0x20, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        b[15] = 1;
        return ipv6_address(b);
    };
    constexpr std::uint64_t at = 5'000'000;
    ConnId next = 1;
    const auto requester = [&](const TestRoom& room, std::uint16_t n, std::uint8_t nonce, bool stay = false) {
        const ConnId id = next++;
        hub.open(id, room.target(Target::Kind::Requester), network(n), at);
        const auto out = hub.binary(id, room.token(relay_key(3), kNow, filled(nonce)), kNow);
        if (!stay) hub.closed(id, at);
        return out.empty() ? std::string("in") : closed_why(out);
    };

    // A signer makes the room and leaves; the answer it had.
    const auto made_and_left = [&](const TestRoom& room, std::uint16_t n, std::uint64_t when) {
        const ConnId id = next++;
        hub.open(id, room.target(Target::Kind::Signer), network(n), when);
        hub.binary(id, room.auth(kNow), kNow);
        const std::string answer = text_of(hub.binary(id, room.init(), kNow));
        hub.closed(id, when);
        return answer;
    };

    // An honest group, made and left: its devices are offline.
    const TestGroup honest_group(19);
    const TestRoom honest(honest_group, 99);
    ASSERT_EQ(made_and_left(honest, 900, at), kRoomMade);

    // Ten networks try two rooms each (of groups of their own) and leave:
    // the store takes seven, and refuses the rest.
    std::deque<TestGroup> groups;
    std::deque<TestRoom> rooms;
    std::map<std::string, int> answers;
    for (std::uint16_t n = 0; n < 10; ++n) {
        for (int r = 0; r < 2; ++r) {
            groups.emplace_back(static_cast<std::uint8_t>(20 + 2 * n + r));
            rooms.emplace_back(groups.back(), static_cast<std::uint8_t>(100 + 2 * n + r));
            ++answers[made_and_left(rooms.back(), n, at + 2 * n + r)];
        }
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{std::string(kRoomMade), 7}, {std::string(kStoreInAll), 13}}));
    EXPECT_EQ(hub.rooms(), 8u);
    // A network past its own share hears so first.
    const TestGroup third_group(60);
    const TestRoom third(third_group, 61);
    EXPECT_EQ(made_and_left(third, 0, at), kStoreFromAddress);
    EXPECT_EQ(requester(rooms[0], 50, 50), "in");
    EXPECT_EQ(requester(rooms[13], 50, 51), "1008 " + std::string(kNoSuchRoom));
    // The honest group, offline all along, is still there.
    EXPECT_EQ(requester(honest, 51, 52), "in");

    // Eight networks each leave tokens behind in one of the flood's rooms:
    // the share holds six, and the flood's room pushes out its own (and the
    // others').
    std::map<std::string, int> reasons;
    for (std::uint16_t n = 100; n < 108; ++n) ++reasons[requester(rooms[6], n, static_cast<std::uint8_t>(n))];
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"in", 8}}));
    EXPECT_EQ(ledger->kept(Kept::Tokens), limits.token_memory);
    // An honest requester gets in beside the flood, and its token stays
    // remembered however many more the flood sends.
    EXPECT_EQ(requester(honest, 200, 7, true), "in");
    for (std::uint16_t n = 110; n < 118; ++n) EXPECT_EQ(requester(rooms[6], n, static_cast<std::uint8_t>(n)), "in");
    EXPECT_EQ(requester(honest, 201, 7), "1008 " + std::string(kReplayed));
    EXPECT_EQ(ledger->kept(Kept::Tokens), limits.token_memory);

    // Every connection the connections' part holds is admitted (beside the
    // honest requester): unproven, half of them (each network after them
    // taking the place of another's oldest); proven, all.
    std::vector<std::unique_ptr<Account>> accounts;
    for (std::uint16_t n = 300; n < 310; ++n) {
        if (ledger->admit(network(n)).spent != Spent::Nothing) continue;
        accounts.push_back(std::make_unique<Account>(ledger, network(n)));
        if (accounts.size() == 2) {
            for (auto& a : accounts) a->stand(Standing::Proven);
        }
    }
    EXPECT_EQ(std::ranges::count_if(accounts, [](const auto& a) { return !a->made_way(); }), 4);
    EXPECT_EQ(ledger->connections(), 4u);
    accounts.clear();

    // Later: the tokens are forgotten, and the flood's groups once unused
    // for the idle time; the honest group, its requester still there,
    // stays.
    hub.sweep(at + 1'000, kNow + kNonceMemory);
    EXPECT_EQ(ledger->kept(Kept::Tokens), 0u);
    EXPECT_EQ(hub.rooms(), 8u);
    hub.sweep(at + 101'000, kNow + kNonceMemory + 100);
    EXPECT_EQ(hub.rooms(), 1u);
    EXPECT_EQ(ledger->kept(Kept::Rooms), hub.store()->memory());
}

// A connection's cost and allowance are booked at admission; what it uses
// within the allowance books nothing more, beyond it every byte, and
// nothing past its address's share or the budget.
TEST(LedgerAccount, AllowanceThenTheBudget) {
    const std::size_t admission = kConnectionCost + kConnectionAllowance;
    Limits limits;
    limits.memory_per_address = 2 * admission + 1000;
    limits.memory = 3 * admission + 1000;
    limits.room_memory = limits.token_memory = 0;  // all of it the connections'
    auto ledger = std::make_shared<Ledger>(limits);
    const Address a = address(1), b = address(2);
    ASSERT_EQ(ledger->admit(a).spent, Spent::Nothing);
    Account first(ledger, a);
    first.stand(Standing::Proven);  // past the unproven half
    EXPECT_EQ(ledger->held(), admission);

    EXPECT_EQ(first.take(kConnectionAllowance), Spent::Nothing);
    EXPECT_EQ(ledger->held(), admission);
    EXPECT_EQ(first.take(600), Spent::Nothing);
    EXPECT_EQ(ledger->held(), admission + 600);
    ASSERT_EQ(ledger->admit(a).spent, Spent::Nothing);
    {
        Account second(ledger, a);
        second.stand(Standing::Proven);
        // a's share: two admissions and 1000 bytes.
        EXPECT_EQ(first.take(401), Spent::Address);
        EXPECT_EQ(first.take(400), Spent::Nothing);
        EXPECT_EQ(ledger->admit(a).spent, Spent::Address);
        EXPECT_TRUE(ledger->admit(a).by_memory);
        // The budget: b's admission fits, and nothing more until a gives
        // back.
        ASSERT_EQ(ledger->admit(b).spent, Spent::Nothing);
        Account third(ledger, b);
        EXPECT_EQ(third.take(kConnectionAllowance + 1), Spent::All);
        EXPECT_EQ(third.take(kConnectionAllowance), Spent::Nothing);
        first.give(1000);  // back within its allowance
        EXPECT_EQ(third.take(500), Spent::Nothing);
    }
    EXPECT_EQ(ledger->connections(), 1u);
    EXPECT_EQ(ledger->held(), admission);
    first.close();
    EXPECT_EQ(first.take(1), Spent::All);  // closed: books nothing
    EXPECT_EQ(ledger->held(), 0u);
    EXPECT_EQ(ledger->connections(), 0u);
}

// An account's takes and gives within its allowance book nothing and take
// no lock; those past it book on the ledger. Both at once, from two
// threads, leave the ledger with what the account holds.
TEST(LedgerAccount, TakesWithinAndPastTheAllowanceAtOnce) {
    auto ledger = std::make_shared<Ledger>(Limits{});
    const Address a = address(1);
    ASSERT_EQ(ledger->admit(a).spent, Spent::Nothing);
    Account account(ledger, a);
    constexpr int kRounds = 100'000;
    std::vector<std::thread> small;
    for (int t = 0; t < 3; ++t) {
        small.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (account.take(1000) == Spent::Nothing) account.give(1000);
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(account.take(kConnectionAllowance - 500), Spent::Nothing);
        account.give(kConnectionAllowance - 500);
    }
    for (auto& t : small) t.join();
    EXPECT_EQ(account.used(), 0u);
    EXPECT_EQ(ledger->held_by(a), kConnectionAdmission);
    EXPECT_EQ(ledger->held(), kConnectionAdmission);
    account.close();
    EXPECT_EQ(ledger->held(), 0u);
}

// Unproven connections are counted by address and by network: an IPv4
// /24 and /16, an IPv6 /48 and /32 may have 4 and 16 times an address's.
TEST(LedgerAccount, UnprovenConnectionsAreCountedPerNetwork) {
    Limits limits;
    limits.unproven_per_address = 2;
    limits.memory_per_address = 1u << 30;
    auto ledger = std::make_shared<Ledger>(limits);
    // Address a of network n of wide network w.
    const auto v4 = [](std::uint8_t w, std::uint8_t n, std::uint8_t a) { return ipv4_address({10, w, n, a}); };
    const auto v6 = [](std::uint8_t w, std::uint8_t n, std::uint8_t a) {
        std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, w, 0, n, 0, a};
        b[15] = 1;
        return ipv6_address(b);
    };
    for (const auto& at : {std::function<Address(std::uint8_t, std::uint8_t, std::uint8_t)>(v4),
                           std::function<Address(std::uint8_t, std::uint8_t, std::uint8_t)>(v6)}) {
        const auto admit = [&](std::uint8_t w, std::uint8_t n, std::uint8_t a) {
            const auto admitted = ledger->admit(at(w, n, a));
            if (admitted.spent == Spent::Nothing) return std::string("in");
            return std::string(admitted.by_network ? "network" : admitted.by_unproven ? "address" : "other");
        };
        // A network's 8 from four addresses; then neither a third from one
        // of them nor a fifth address of the network.
        for (std::uint8_t a = 0; a < 4; ++a) {
            EXPECT_EQ(admit(1, 0, a), "in");
            EXPECT_EQ(admit(1, 0, a), "in");
        }
        EXPECT_EQ(admit(1, 0, 0), "address");
        EXPECT_EQ(admit(1, 0, 9), "network");
        EXPECT_EQ(ledger->unproven_from(at(1, 0, 9), 1), 8u);
        // The wide network's 32 from four networks; not a fifth network.
        for (std::uint8_t n = 1; n < 4; ++n)
            for (std::uint8_t a = 0; a < 8; ++a) EXPECT_EQ(admit(1, n, a / 2), "in");
        EXPECT_EQ(admit(1, 9, 0), "network");
        EXPECT_EQ(ledger->unproven_from(at(1, 9, 0), 2), 32u);
        // Another wide network is its own.
        EXPECT_EQ(admit(2, 0, 0), "in");
        // One that proves itself makes way for one more of its network.
        Account proving(ledger, at(1, 0, 0));
        proving.stand(Standing::Proven);
        EXPECT_EQ(admit(1, 0, 0), "in");
    }
}

// A refusal is told to a wide network at most once a second, and to at
// most `at_once` connections at a time; the rest are cut without a word.
TEST(Refusals, OnceASecondForEachWideNetworkAndAFewAtATime) {
    Refusals refusals(2);
    const auto v4 = [](std::uint8_t w, std::uint8_t n) { return ipv4_address({10, w, n, 1}); };
    const auto v6 = [](std::uint8_t w, std::uint8_t n) {
        std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, w, n};
        b[15] = 1;
        return ipv6_address(b);
    };
    struct Step {
        const char* what;
        Address from;
        std::uint64_t at;
        bool told;
        int done_after;  // refusals done() once it is asked
    };
    const Step steps[] = {
        {"the first", v4(1, 0), 1'000, true, 0},
        {"again within the second", v4(1, 0), 1'000, false, 0},
        {"another network of its /16", v4(1, 200), 1'999, false, 0},
        {"an IPv6 /32", v6(1, 0), 1'000, true, 0},
        {"a third at a time", v4(2, 0), 1'000, false, 1},
        {"another network of its /32", v6(1, 7), 1'500, false, 0},
        {"one being told", v4(2, 0), 1'500, true, 2},
        {"a second on", v4(1, 3), 2'000, true, 1},
        {"not yet a second on", v4(2, 0), 2'499, false, 0},
        {"a second on, again", v4(2, 0), 2'500, true, 2},  // more done than told leaves none
        {"none being told", v4(3, 0), 2'500, true, 0},
        {"one being told, again", v4(4, 0), 2'500, true, 0},
        {"two being told", v4(5, 0), 2'500, false, 0},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(refusals.tell(step.from, step.at), step.told) << step.what;
        for (int i = 0; i < step.done_after; ++i) refusals.done();
    }
}

// The wide networks told within the second are remembered up to
// kTracked; past that nobody is told until the oldest are a second old.
TEST(Refusals, AtMostSoManyNetworksRemembered) {
    Refusals refusals(std::numeric_limits<std::size_t>::max());
    const auto wide = [](std::size_t n) {
        std::array<std::uint8_t, 16> b{0x20, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        return ipv6_address(b);
    };
    for (std::size_t n = 0; n < Refusals::kTracked; ++n) EXPECT_TRUE(refusals.tell(wide(n), n < 10 ? 0 : 500));
    EXPECT_FALSE(refusals.tell(wide(Refusals::kTracked), 999));
    // The ten told at 0 are let go: ten more.
    for (std::size_t n = 0; n < 10; ++n) EXPECT_TRUE(refusals.tell(wide(Refusals::kTracked + n), 1'000));
    EXPECT_FALSE(refusals.tell(wide(Refusals::kTracked + 10), 1'000));
}

// With the unproven half full, a newcomer takes the place of the oldest
// unproven connection of the wide network holding the most of it, as long
// as that one holds at least what the newcomer's would; that connection's
// account gives back all it booked and its connection is cut. Proven
// connections never make way.
TEST(LedgerAccount, UnprovenNetworksMakeWayForLighterOnes) {
    const std::size_t admission = kConnectionAdmission;
    Limits limits;
    limits.room_memory = limits.token_memory = 0;
    limits.memory = 10 * admission;  // the unproven half: five admissions
    limits.memory_per_address = 1u << 30;
    ASSERT_EQ(standing_memory(limits, Standing::Unproven), 5 * admission);
    auto ledger = std::make_shared<Ledger>(limits);
    const auto from = [](std::uint8_t wide, std::uint8_t a) { return ipv4_address({10, wide, 0, a}); };
    std::map<std::string, std::shared_ptr<Account>> accounts;
    std::vector<std::string> cut;
    const auto admit = [&](const std::string& name, std::uint8_t wide, std::uint8_t a) {
        if (ledger->admit(from(wide, a)).spent != Spent::Nothing) return false;
        auto account = std::make_shared<Account>(ledger, from(wide, a));
        account->on_made_way([&cut, name] { cut.push_back(name); });
        accounts[name] = account;
        return true;
    };
    const auto made_way = [&] { return std::exchange(cut, {}); };
    using Names = std::vector<std::string>;

    // A proven connection of wide network 1 is in no part of the half.
    ASSERT_TRUE(admit("proven", 1, 9));
    accounts["proven"]->stand(Standing::Proven);
    ASSERT_TRUE(admit("a1", 1, 1) && admit("a2", 1, 2) && admit("a3", 1, 3) && admit("b1", 2, 1));
    // What b1 holds for a setup channel's absent end weighs for network 2.
    ASSERT_EQ(ledger->take(from(2, 1), admission), Spent::Nothing);
    EXPECT_EQ(ledger->held(Standing::Unproven), 5 * admission);

    EXPECT_TRUE(admit("c1", 3, 1));  // 1 holds three: its oldest goes
    EXPECT_EQ(made_way(), Names{"a1"});
    EXPECT_TRUE(accounts["a1"]->made_way());
    EXPECT_EQ(accounts["a1"]->take(1), Spent::All);
    EXPECT_FALSE(admit("a4", 1, 4));  // 1 would hold three again
    EXPECT_TRUE(made_way().empty());
    // 1 and 2 hold two each: 1's connection is the oldest.
    EXPECT_TRUE(admit("d1", 4, 1));
    EXPECT_EQ(made_way(), Names{"a2"});
    // 2 holds the most with its one connection.
    EXPECT_TRUE(admit("e1", 5, 1));
    EXPECT_EQ(made_way(), Names{"b1"});
    // Each holds one (2 what b1 held for its setup channel): networks that
    // hold as much never trade places. However many newcomers of other
    // networks come back at once, 1's connection, the oldest, still
    // proving itself, is not cut for any of them: each is refused.
    for (std::uint8_t wide = 6; wide < 70; ++wide) {
        EXPECT_FALSE(admit("f" + std::to_string(wide), wide, 1));
        EXPECT_TRUE(made_way().empty());
    }
    EXPECT_FALSE(accounts["a3"]->made_way());
    // Once 4 holds two, its oldest makes way for a newcomer of a network
    // holding none.
    accounts["a3"]->stand(Standing::Proven);
    EXPECT_TRUE(admit("d2", 4, 2));
    EXPECT_TRUE(made_way().empty());
    EXPECT_TRUE(admit("g1", 70, 1));
    EXPECT_EQ(made_way(), Names{"d1"});

    EXPECT_EQ(ledger->held(Standing::Unproven), 5 * admission);
    EXPECT_EQ(ledger->connections(), 6u);
    EXPECT_EQ(ledger->unproven_from(from(1, 1), 2), 0u);
    ledger->give(from(2, 1), admission);
    accounts.clear();
    EXPECT_EQ(ledger->held(), 0u);
    EXPECT_EQ(ledger->connections(), 0u);
    EXPECT_EQ(ledger->unproven_held_by_network(from(2, 1)), 0u);
}

// A newcomer that its own limits refuse is refused before anyone makes way
// for it: with the relay's connections all taken, a second connection from
// an address allowed one cuts nobody.
TEST(LedgerAccount, ANewcomerIsCheckedAgainstItsOwnLimitsFirst) {
    Limits limits;
    limits.room_memory = limits.token_memory = 0;
    limits.memory = 100 * kConnectionAdmission;
    limits.memory_per_address = 1u << 30;
    limits.connections = 3;
    limits.connections_per_address = 1;
    auto ledger = std::make_shared<Ledger>(limits);
    const Address x = ipv4_address({10, 1, 0, 1}), y1 = ipv4_address({10, 2, 0, 1}), y2 = ipv4_address({10, 2, 0, 2});
    std::vector<std::string> cut;
    std::vector<std::shared_ptr<Account>> accounts;
    for (const auto& [name, from] : {std::pair{"x", x}, std::pair{"y1", y1}, std::pair{"y2", y2}}) {
        ASSERT_EQ(ledger->admit(from).spent, Spent::Nothing) << name;
        accounts.push_back(std::make_shared<Account>(ledger, from));
        accounts.back()->on_made_way([&cut, n = std::string(name)] { cut.push_back(n); });
    }
    const auto again = ledger->admit(x);
    EXPECT_EQ(again.spent, Spent::Address);
    EXPECT_FALSE(again.by_memory);
    EXPECT_TRUE(cut.empty());
    EXPECT_EQ(ledger->connections(), 3u);
    // A newcomer its own limits allow does take the place of the heaviest
    // network's oldest.
    EXPECT_EQ(ledger->admit(ipv4_address({10, 3, 0, 1})).spent, Spent::Nothing);
    EXPECT_EQ(cut, std::vector<std::string>{"y1"});
}

// Connections are admitted unproven, at most so many from one address and
// half the connections' part in all; a room connection whose credential
// checks out stands proven; a setup channel's ends, once joined, stand
// joined, a quarter at most (a second end that the quarter can't take is
// refused). The unproven and the joined never take the rest: it is the
// proven ones'.
TEST(HubLimits, ConnectionsStandWhereTheirCredentialsPutThem) {
    const std::size_t admission = kConnectionCost + kConnectionAllowance;
    Limits limits;
    limits.room_memory = limits.token_memory = 1u << 20;
    // The connections' part: twelve admissions and room for the channels'
    // records (beside the shares and one refusal told at once).
    limits.memory = 12 * admission + 24 * kChannelCost + 2 * (1u << 20) + kConnectionCost;
    limits.memory_per_address = 1u << 30;
    limits.unproven_per_address = 3;
    auto ledger = std::make_shared<Ledger>(limits);
    ASSERT_EQ(connection_memory(limits), 12 * admission + 24 * kChannelCost);
    Hub hub(limits, ledger);
    const TestGroup g(1);
    const TestRoom a(g, 10);
    std::map<ConnId, std::shared_ptr<Account>> accounts;
    const auto open = [&](ConnId id, const Target& target, std::uint8_t from) {
        const auto admitted = ledger->admit(address(from));
        if (admitted.spent != Spent::Nothing) {
            return std::string(admitted.by_unproven ? "unproven" : admitted.by_memory ? "memory" : "count");
        }
        accounts[id] = std::make_shared<Account>(ledger, address(from));
        const auto out = hub.open(id, target, address(from), 0, accounts[id]);
        return out.empty() ? std::string("in") : closed_why(out);
    };
    const auto standing = [&](ConnId id) { return accounts.at(id)->standing(); };

    // Three unproven from address 1, then no more from it until one of
    // them proves itself.
    EXPECT_EQ(open(1, a.target(Target::Kind::Signer), 1), "in");
    EXPECT_EQ(open(2, a.target(Target::Kind::Signer), 1), "in");
    EXPECT_EQ(open(3, channel(1), 1), "in");
    EXPECT_EQ(open(4, channel(2), 1), "unproven");
    hub.binary(1, a.auth(kNow), kNow);
    EXPECT_EQ(standing(1), Standing::Unproven);  // its room isn't known yet
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    EXPECT_EQ(standing(1), Standing::Proven);
    hub.binary(2, a.auth(kNow), kNow);
    EXPECT_EQ(standing(2), Standing::Proven);
    EXPECT_EQ(ledger->unproven_from(address(1)), 1u);
    EXPECT_EQ(open(4, channel(2), 1), "in");

    // Channel 1 joined: both ends stand joined. Channel 2's second end
    // would pass the joined quarter: refused, and the first end waits on.
    EXPECT_EQ(open(5, channel(1), 2), "in");
    EXPECT_EQ(standing(3), Standing::Joined);
    EXPECT_EQ(standing(5), Standing::Joined);
    EXPECT_EQ(open(6, channel(2), 3), "1008 " + std::string(kMemoryInAll));
    EXPECT_EQ(standing(4), Standing::Unproven);
    EXPECT_EQ(ledger->held(Standing::Joined), 2 * admission);
    hub.closed(6);
    accounts.at(6)->close();

    // The unproven fill their half (a requester among them), and the next
    // is refused though the budget has room.
    EXPECT_EQ(open(7, a.target(Target::Kind::Requester), 4), "in");
    for (std::uint8_t id = 8; id < 12; ++id) EXPECT_EQ(open(id, channel(id), id), "in");
    EXPECT_EQ(open(12, channel(12), 12), "memory");
    EXPECT_LE(ledger->held(Standing::Unproven), standing_memory(limits, Standing::Unproven));
    EXPECT_LT(ledger->held() + admission, connection_memory(limits));
    // The requester proves itself, which makes way for one more.
    EXPECT_TRUE(hub.binary(7, a.token(relay_key(3), kNow, filled(1)), kNow).empty());
    EXPECT_EQ(standing(7), Standing::Proven);
    EXPECT_EQ(open(12, channel(12), 12), "in");

    for (auto& [id, account] : accounts) {
        hub.closed(id);
        account->close();
    }
    EXPECT_EQ(ledger->held(), 0u);
    EXPECT_EQ(ledger->connections(), 0u);
    EXPECT_EQ(ledger->unproven_from(address(1)), 0u);
}

// A signer of a room nobody has made has the same time as one that says
// nothing, unless the room is made meanwhile; a setup channel's first end
// waits for its second for the setup time.
TEST(HubLimits, ConnectionsThatDoNotSignInOrAreNotJoinedInTimeAreClosed) {
    Limits limits;
    limits.auth_seconds = 10;
    limits.setup_wait_seconds = 60;
    Hub hub(limits, nullptr);
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), b(h, 11);
    constexpr std::uint64_t at = 5'000'000;
    hub.open(1, a.target(Target::Kind::Signer), {}, at);     // says nothing
    hub.open(2, a.target(Target::Kind::Signer), {}, at);     // signs in, room unknown
    ASSERT_TRUE(hub.binary(2, a.auth(kNow), kNow).empty());
    hub.open(3, a.target(Target::Kind::Requester), {}, at);  // says nothing
    hub.open(4, channel(1), {}, at);                         // alone
    hub.open(5, channel(2), {}, at);
    hub.open(6, channel(2), {}, at + 30'000);                // joined by 6
    // Signs in for a room that 8 makes before the time is up.
    hub.open(7, b.target(Target::Kind::Signer), {}, at);
    ASSERT_TRUE(hub.binary(7, b.auth(kNow), kNow).empty());
    hub.open(8, b.target(Target::Kind::Signer), {}, at);
    ASSERT_TRUE(hub.binary(8, b.auth(kNow), kNow).empty());
    ASSERT_EQ(text_of(hub.binary(8, b.init(), kNow)), kRoomMade);

    EXPECT_TRUE(hub.sweep(at + 9'999, kNow).empty());
    std::map<ConnId, std::string> late;
    for (const auto& o : hub.sweep(at + 10'000, kNow)) late[o.to] = std::to_string(o.code) + " " + o.reason;
    const std::string policy = std::to_string(kClosePolicy) + " ";
    EXPECT_EQ(late, (std::map<ConnId, std::string>{{1, policy + std::string(kNoAuthInTime)},
                                                   {2, policy + std::string(kNoRoomInTime)},
                                                   {3, policy + std::string(kNoAuthInTime)}}));
    // 7 is in its room with 8.
    const auto sent = hub.binary(7, bytes("hello"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 8u);
    EXPECT_TRUE(hub.sweep(at + 59'999, kNow).empty());
    EXPECT_EQ(closed_why(hub.sweep(at + 60'000, kNow)), "1008 " + std::string(kOtherEndLate));
    EXPECT_TRUE(hub.sweep(at + 1'000'000, kNow).empty());
}

// A room's making that the write limits hold is the relay's own wait: the
// maker's time to sign in doesn't run out meanwhile, and the room is made
// once the limits allow it. Held past any reason, the maker is told the
// write limits held it, not that nobody made the room.
TEST(HubLimits, AFoundingHeldByTheWriteLimitsIsNotClosedAsUnmade) {
    Limits limits;
    limits.auth_seconds = 10;
    limits.writes_at_once = 1;
    limits.writes_per_minute = 2;
    Hub hub(limits, nullptr);
    const TestGroup g(1), h(2), k(3);
    const TestRoom a(g, 10), b(h, 11), c(k, 12);
    constexpr std::uint64_t at = 5'000'000;
    const auto sign_in = [&](ConnId id, const TestRoom& room) {
        hub.open(id, room.target(Target::Kind::Signer), address(1), at);
        ASSERT_TRUE(hub.binary(id, room.auth(kNow), kNow).empty());
    };
    sign_in(1, a);
    ASSERT_EQ(answered(hub, 1, a.init(), kNow), kRoomMade);
    sign_in(2, b);
    sign_in(3, c);
    EXPECT_EQ(answered(hub, 2, b.init(), kNow), "later");
    EXPECT_EQ(answered(hub, 3, c.init(), kNow), "later");
    EXPECT_TRUE(hub.sweep(at + 10'000, kNow + 10).empty());
    EXPECT_TRUE(hub.sweep(at + 29'000, kNow + 29).empty());

    // 2's write is allowed now: its room is made and it is in it.
    EXPECT_EQ(answered(hub, 2, b.init(), kNow + 30), kRoomMade);
    hub.open(4, b.target(Target::Kind::Signer), address(2), at + 30'000);
    ASSERT_TRUE(hub.binary(4, b.auth(kNow + 30), kNow + 30).empty());
    const auto sent = hub.binary(4, bytes("in"), kNow + 30);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 2u);

    // 3 is held (the limits kept it back the whole while).
    EXPECT_TRUE(hub.sweep(at + (kFoundingHeldSeconds - 1) * 1000, kNow + kFoundingHeldSeconds - 1).empty());
    EXPECT_EQ(closed_why(hub.sweep(at + kFoundingHeldSeconds * 1000, kNow + kFoundingHeldSeconds)),
              "1008 " + std::string(kFoundingHeld));
}

TEST(HubLimits, RoomsPerAddressAndInAll) {
    const TestGroup g(1), h(2), k(3);
    const TestRoom a(g, 10), b(g, 11), c(h, 12), d(k, 13);
    Limits limits;
    limits.rooms_per_address = 1;
    limits.rooms = 2;
    Hub hub(limits, nullptr);
    hub.open(1, a.target(Target::Kind::Signer), address(1));
    hub.binary(1, a.auth(kNow), kNow);
    EXPECT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    // A move makes a room as well; made again, a room counts once.
    EXPECT_EQ(text_of(hub.binary(1, move(a, b, 1), kNow)), kRoomsFromAddress);
    EXPECT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    hub.open(2, a.target(Target::Kind::Signer), address(2));
    hub.binary(2, a.auth(kNow), kNow);
    EXPECT_EQ(text_of(hub.binary(2, move(a, b, 1), kNow)), kMoved);
    hub.open(3, c.target(Target::Kind::Signer), address(3));
    hub.binary(3, c.auth(kNow), kNow);
    EXPECT_EQ(text_of(hub.binary(3, c.init(), kNow)), kRoomsInAll);
    EXPECT_EQ(hub.rooms(), 2u);
}

// Durable writes are limited per address, per network (/24 four times
// the address's, /16 sixteen) and a group's moves per group: a query past
// them waits (later) and is served once they allow it; one that needs no
// write is never held.
TEST(HubLimits, DurableWritesArePaidForPerAddressNetworkAndGroup) {
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11), c(g, 12);
    Limits limits;
    limits.queries_per_connection = limits.queries_per_address = 1000;
    limits.writes_at_once = 2;
    limits.writes_per_minute = 60;
    limits.moves_at_once = 1;
    limits.moves_per_hour = 60;
    Hub hub(limits, nullptr);
    const auto from = [](std::uint8_t n16, std::uint8_t n24, std::uint8_t host) {
        return ipv4_address({10, n16, n24, host});
    };
    ConnId next = 1;
    std::map<Address, ConnId> conns;
    const auto answer = [&](const Address& where, const Message& frame, std::uint64_t now) {
        if (!conns.contains(where)) {
            conns[where] = next;
            hub.open(next, a.target(Target::Kind::Signer), where);
            hub.binary(next++, a.auth(kNow), kNow);
        }
        return answered(hub, conns[where], frame, now);
    };
    ASSERT_EQ(answer(from(5, 0, 1), a.init(), kNow), kRoomMade);
    const std::string registered(kRegistered), moved(kMoved);
    struct Row {
        const char* what;
        Address where;
        Message frame;
        std::uint64_t now;
        std::string answer;
    };
    std::uint8_t key = 10;
    const auto fresh_key = [&] { return a.registration(relay_key(key++)); };
    const std::vector<Row> rows = {
        {"an address's first", from(0, 0, 1), fresh_key(), kNow, registered},
        {"its second", from(0, 0, 1), fresh_key(), kNow, registered},
        {"its third waits", from(0, 0, 1), fresh_key(), kNow, "later"},
        {"a key it has registered needs no write", from(0, 0, 1), a.registration(relay_key(10)), kNow, registered},
        {"its /24's third", from(0, 0, 2), fresh_key(), kNow, registered},
        {"4th", from(0, 0, 2), fresh_key(), kNow, registered},
        {"5th", from(0, 0, 3), fresh_key(), kNow, registered},
        {"6th", from(0, 0, 3), fresh_key(), kNow, registered},
        {"7th", from(0, 0, 4), fresh_key(), kNow, registered},
        {"8th", from(0, 0, 4), fresh_key(), kNow, registered},
        {"the /24's ninth waits", from(0, 0, 5), fresh_key(), kNow, "later"},
        {"another /24 of the /16", from(0, 1, 1), fresh_key(), kNow, registered},
        {"a second on, the address again", from(0, 0, 1), fresh_key(), kNow + 1, registered},
        {"a group's move", from(9, 0, 1), move(a, b, 1), kNow + 1, moved},
        {"its next, from elsewhere, waits", from(9, 1, 1), move(b, c, 2), kNow + 1, "later"},
        {"a minute on", from(9, 1, 1), move(b, c, 2), kNow + 61, moved},
    };
    for (const Row& row : rows) EXPECT_EQ(answer(row.where, row.frame, row.now), row.answer) << row.what;
    // The /16: sixteen times the address's, 32 at once. Two seconds on its
    // earlier writes are paid off; from ten of its /24s not yet heard from,
    // four addresses each (within each address's 2 and each /24's 8), the
    // first 32 registrations in the group's live room are taken and the
    // 33rd waits.
    std::vector<std::string> got;
    for (std::uint8_t n24 = 2; n24 < 12; ++n24)
        for (std::uint8_t host = 1; host <= 4; ++host)
            got.push_back(answer(from(0, n24, host), c.registration(relay_key(key++)), kNow + 2));
    const std::vector<std::string> want = [&] {
        std::vector<std::string> w(32, registered);
        w.resize(40, "later");
        return w;
    }();
    EXPECT_EQ(got, want);
}

// The write limits at their edges: none at once or none a minute lets no
// write through; limits too large for the clock let every write through
// (nothing multiplies past it).
TEST(HubLimits, WriteLimitsAtTheirEdges) {
    constexpr std::size_t kHuge = std::size_t{1} << 62, kMost = std::numeric_limits<std::size_t>::max();
    struct Row {
        const char* what;
        std::size_t per_minute, at_once;
        int let_through;  // of 1,000 at once from one address
    };
    const std::vector<Row> rows = {
        {"the defaults", 60, 32, 32},
        {"none a minute", 0, 32, 0},
        {"none at once", 60, 0, 0},
        {"2^62 at once", 60, kHuge, 1000},
        {"the most at once", 60, kMost, 1000},
        {"2^62 a minute, one at once", kHuge, 1, 1},
        {"the most of both", kMost, kMost, 1000},
    };
    for (const Row& row : rows) {
        Limits limits;
        limits.writes_per_minute = row.per_minute;
        limits.writes_at_once = row.at_once;
        WriteRates rates(limits);
        int through = 0;
        for (int i = 0; i < 1000; ++i) {
            if (!rates.allowed(address(1), kNow * 1000)) continue;
            rates.spend(address(1), kNow * 1000);
            ++through;
        }
        EXPECT_EQ(through, row.let_through) << row.what;
    }
}

// An address's networks are named alike wherever they are counted.
TEST(HubLimits, NetworksAreNamedOneWay) {
    const Address a = ipv4_address({10, 1, 2, 3}), same_24 = ipv4_address({10, 1, 2, 9}),
                  same_16 = ipv4_address({10, 1, 7, 3});
    EXPECT_EQ(network_key(a, 1), network_key(same_24, 1));
    EXPECT_NE(network_key(a, 1), network_key(same_16, 1));
    EXPECT_EQ(network_key(a, 2), network_key(same_16, 2));
    EXPECT_NE(network_key(a, 0), network_key(a, 1));  // the level is part of the name
    EXPECT_EQ(network_key(a, 0)[0], 0);
    EXPECT_EQ(network_key(a, 2)[0], 2);
}

// The last writes before a stop hold every group's use as the hub knows
// it, however recent: one with a seated signer used now, one whose last
// connection left used when it left.
TEST(HubLimits, TheLastWritesBeforeAStopHoldEveryGroupsUse) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), c(h, 12);
    Hub hub(Limits{}, nullptr);
    constexpr std::uint64_t at = 5'000'000;
    hub.open(1, a.target(Target::Kind::Signer), address(1), at);
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    hub.open(2, c.target(Target::Kind::Signer), address(2), at);
    hub.binary(2, c.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(2, c.init(), kNow)), kRoomMade);
    hub.sweep(at, kNow);
    hub.closed(1, at + 2'000);
    hub.sweep(at + 5'000, kNow + 5);
    EXPECT_FALSE(hub.writes_queued());

    const auto last = hub.take_last_writes(at + 10'000, kNow + 10);
    std::map<crypto::ByteArray<32>, std::uint64_t> uses;
    for (const Write& w : last) {
        if (w.kind == Write::Kind::Used) uses.insert(w.uses.begin(), w.uses.end());
    }
    EXPECT_EQ(uses, (std::map<crypto::ByteArray<32>, std::uint64_t>{{g.output, kNow + 2}, {h.output, kNow + 10}}));
}

// A group is unused while none of its rooms has a signer or requester in
// it; after the idle time unused it is forgotten, not before.
TEST(HubLimits, GroupsNobodyCameToForTheIdleTimeAreForgotten) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), b(g, 11), c(h, 12);
    Limits limits;
    limits.room_idle_seconds = 100;
    limits.rooms_per_address = 2;
    Hub hub(limits, nullptr);
    constexpr std::uint64_t at = 5'000'000;
    // The two clocks, a millisecond on the monotonic one a millisecond on
    // the calendar.
    const auto sweep = [&](std::uint64_t ms) { return hub.sweep(at + ms, kNow + ms / 1000); };
    // g: made in a and moved to b by one address; h: made in c, and its
    // signer stays.
    hub.open(1, a.target(Target::Kind::Signer), address(1), at);
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);
    ASSERT_EQ(text_of(hub.binary(1, move(a, b, 1), kNow)), kMoved);
    hub.open(2, b.target(Target::Kind::Signer), address(2), at);
    hub.binary(2, b.auth(kNow), kNow);
    hub.open(3, c.target(Target::Kind::Signer), address(3), at);
    hub.binary(3, c.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(3, c.init(), kNow)), kRoomMade);
    sweep(0);

    hub.closed(1, at + 1'000);
    hub.closed(2, at + 50'000);  // g's last connection
    EXPECT_TRUE(sweep(149'999).empty());
    EXPECT_EQ(hub.rooms(), 3u);
    // Someone came back in time and left again: the wait starts over. A
    // connection that never signs in doesn't count.
    hub.open(4, a.target(Target::Kind::Signer), address(2), at + 149'999);
    hub.binary(4, a.auth(kNow), kNow);
    hub.closed(4, at + 149'999);
    hub.open(5, a.target(Target::Kind::Signer), address(2), at + 249'000);
    hub.closed(5, at + 249'000);
    sweep(150'000);
    sweep(249'999);
    EXPECT_EQ(hub.groups(), 2u);
    sweep(250'000);
    EXPECT_EQ(hub.groups(), 1u);
    EXPECT_EQ(hub.rooms(), 1u);

    // Forgotten: its rooms are unknown again, and the address that made
    // them may make rooms again.
    hub.open(6, b.target(Target::Kind::Requester), address(1), at + 250'000);
    EXPECT_EQ(closed_why(hub.binary(6, b.token(relay_key(3), kNow, filled(1)), kNow)),
              "1008 " + std::string(kNoSuchRoom));
    hub.open(7, a.target(Target::Kind::Signer), address(1), at + 250'000);
    hub.binary(7, a.auth(kNow), kNow);
    EXPECT_EQ(text_of(hub.binary(7, a.init(), kNow)), kRoomMade);
    // h, whose signer never left, stays whatever the time.
    sweep(10'000'000);
    EXPECT_EQ(text_of(hub.binary(3, c.registration(relay_key(4)), kNow)), kRegistered);
    EXPECT_EQ(hub.groups(), 2u);
}

}  // namespace
