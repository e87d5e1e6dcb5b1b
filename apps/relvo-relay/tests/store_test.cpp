// The relay's store on its own: what it keeps past a restart, the shares
// that refuse a new room and never drop a kept one, how a group goes only by
// its idle time, and a store it can't use refused at start with a line that
// says why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "relvo_relay/store.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using namespace relvo_relay;
using crypto::Bytes;
using pelu_ssh_auth::cc_key::RelayKey;
using relvo_relay_testing::filled;
using relvo_relay_testing::TempDir;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;

constexpr std::uint64_t kThen = 1'700'000'000;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return ipv4_address({a, b, c, d}); }
Address v6(std::uint16_t w1, std::uint16_t w2, std::uint16_t w3, std::uint16_t w4) {
    std::array<std::uint8_t, 16> b{};
    const std::uint16_t words[] = {w1, w2, w3, w4};
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
    }
    b[15] = 1;
    return ipv6_address(b);
}

Bytes registration(const TestRoom& room, std::uint8_t key) {
    return *room.registration(*RelayKey::from_secret_bytes(filled(key)));
}
frames::Key33 relay_public(std::uint8_t key) { return RelayKey::from_secret_bytes(filled(key))->public_key(); }
// The n-th of many keys, for the store alone (no frame of it verifies).
frames::Key33 nth_key(std::size_t n) {
    frames::Key33 k{};
    k[0] = 0x02;
    for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return k;
}

// What the writer does with what is queued: commits it, and tells the store
// whether that held.
bool settle(Store& s) {
    const auto writes = s.take();
    const bool held = s.commit(writes);
    s.written(writes, held);
    return held;
}

// A change as the hub makes it: decided, then committed by the writer.
Put stored(Store& s, const Planned& planned) {
    if (planned.put == Put::Done && !settle(s)) return Put::Failed;
    return planned.put;
}

TEST(Store, KeepsRoomsMovesAndRegistrationsAcrossARestart) {
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11);
    const Address maker = v4(10, 0, 0, 1), other = v4(10, 9, 0, 1);
    TempDir dir;
    {
        auto store = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(store) << store.error();
        Store& s = **store;
        ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
        ASSERT_EQ(stored(s, s.add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), other, kThen + 5)), Put::Done);
        ASSERT_EQ(stored(s, s.add_registration(b.id, relay_public(3), registration(b, 3), other)), Put::Done);
        // A stop writes every use, however recent.
        s.used({{g.output, kThen + 60}});
        s.write_every_use();
        settle(s);
    }
    auto store = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(store) << store.error();
    Store& s = **store;
    const auto room_a = s.room(a.id), room_b = s.room(b.id);
    ASSERT_TRUE(room_a && room_b);
    EXPECT_EQ(room_a->output_key, g.output);
    EXPECT_EQ(room_a->room_key, a.key.public_key());
    EXPECT_EQ(room_a->position, 0u);
    EXPECT_EQ(room_a->maker, maker);
    EXPECT_EQ(room_b->position, 1u);
    EXPECT_EQ(room_b->registrations, 1u);
    EXPECT_EQ(s.live_room(g.output), b.id);
    EXPECT_TRUE(s.registered(b.id, relay_public(3)));
    EXPECT_EQ(s.rooms(), 2u);
    EXPECT_EQ(s.groups(), 1u);
    EXPECT_EQ(s.rooms_from(maker), 1u);
    EXPECT_EQ(s.bytes(), 2 * kStoredRoomCost + kStoredRegistrationCost);
    EXPECT_EQ(s.bytes_from(other), kStoredRoomCost + kStoredRegistrationCost);
    // Its last use came back too.
    EXPECT_TRUE(s.unused_since(kThen + 59, 10).empty());
    EXPECT_EQ(s.unused_since(kThen + 60, 10).size(), 1u);
    // Made again, or registered again: nothing more is booked.
    EXPECT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    EXPECT_EQ(stored(s, s.add_registration(b.id, relay_public(3), registration(b, 3), maker)), Put::Done);
    EXPECT_EQ(s.bytes(), 2 * kStoredRoomCost + kStoredRegistrationCost);
    // A later move raises a known room, an earlier one doesn't lower it.
    const TestRoom c(g, 12);
    ASSERT_EQ(stored(s, s.add_room(c.id, g.output, *relvo_relay_testing::move(b, c, 2), maker, kThen)), Put::Done);
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *relvo_relay_testing::move(c, a, 3), maker, kThen)), Put::Done);
    EXPECT_EQ(s.live_room(g.output), a.id);
    EXPECT_EQ(s.room(a.id)->position, 3u);
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    EXPECT_EQ(s.room(a.id)->position, 3u);
}

// Each room is booked on its maker's address, its network (IPv4 /24, IPv6
// /48) and its wider network (IPv4 /16, IPv6 /32), and the budget: a share
// that is full refuses the new room, and every room kept before stays.
TEST(Store, AFullShareRefusesTheNewRoomAndDropsNone) {
    Limits limits;
    limits.store_per_address = kStoredRoomCost;  // one room an address
    limits.store = 23 * kStoredRoomCost;
    TempDir dir;
    auto opened = Store::open(dir.path(), limits);
    ASSERT_TRUE(opened) << opened.error();
    Store& s = **opened;
    struct Row {
        std::string what;
        Address from;
        Put put;
    };
    std::vector<Row> rows = {
        {"10.0.0.1", v4(10, 0, 0, 1), Put::Done},
        {"10.0.0.1 again", v4(10, 0, 0, 1), Put::Address},
        {"10.0.0.2", v4(10, 0, 0, 2), Put::Done},
        {"10.0.0.3", v4(10, 0, 0, 3), Put::Done},
        {"10.0.0.4", v4(10, 0, 0, 4), Put::Done},
        {"10.0.0.5, its /24 full", v4(10, 0, 0, 5), Put::Address},
    };
    // Three more /24s of the /16, four rooms each: the /16 is then full.
    for (std::uint8_t net = 1; net <= 3; ++net)
        for (std::uint8_t host = 1; host <= 4; ++host)
            rows.push_back({"10.0." + std::to_string(net) + "." + std::to_string(host), v4(10, 0, net, host), Put::Done});
    rows.push_back({"10.0.9.1, its /16 full", v4(10, 0, 9, 1), Put::Address});
    rows.push_back({"10.1.0.1", v4(10, 1, 0, 1), Put::Done});
    rows.push_back({"2001:db8:0:1::1", v6(0x2001, 0xdb8, 0, 1), Put::Done});
    rows.push_back({"the same /64", v6(0x2001, 0xdb8, 0, 1), Put::Address});
    for (std::uint16_t n = 2; n <= 4; ++n) rows.push_back({"/64 " + std::to_string(n), v6(0x2001, 0xdb8, 0, n), Put::Done});
    rows.push_back({"its /48 full", v6(0x2001, 0xdb8, 0, 5), Put::Address});
    rows.push_back({"another /48", v6(0x2001, 0xdb8, 1, 1), Put::Done});
    rows.push_back({"another /32", v6(0x2001, 0xdb9, 0, 1), Put::Done});
    rows.push_back({"the budget full", v4(10, 2, 0, 1), Put::All});

    std::vector<std::pair<TestGroup, frames::RoomId>> kept;
    std::deque<TestGroup> groups;
    std::uint32_t serial = 0;
    for (const Row& row : rows) {
        crypto::ByteArray<32> seed = filled(0x11);
        seed[0] = static_cast<std::uint8_t>(++serial);
        groups.emplace_back(seed);
        const TestRoom room(groups.back(), 0x22);
        EXPECT_EQ(stored(s, s.add_room(room.id, groups.back().output, *room.init(), row.from, kThen)), row.put) << row.what;
        if (row.put == Put::Done) kept.emplace_back(groups.back(), room.id);
    }
    EXPECT_EQ(s.rooms(), kept.size());
    EXPECT_EQ(s.bytes(), limits.store);
    for (const auto& [group, id] : kept) EXPECT_TRUE(s.room(id)) << frames::room_id_hex(id);

    // Registrations are booked the same way; rooms in all and an address's
    // rooms have counts of their own.
    const TestRoom first(groups.front(), 0x22);
    EXPECT_EQ(stored(s, s.add_registration(first.id, relay_public(3), registration(first, 3), v4(10, 3, 0, 1))), Put::All);
    limits.store = 1u << 30;
    limits.store_per_address = 1u << 20;
    limits.rooms_per_address = 1;
    limits.rooms = kept.size() + 1;
    opened.value().reset();
    auto again = Store::open(dir.path(), limits);
    ASSERT_TRUE(again) << again.error();
    const TestGroup more(0x77), most(0x78);
    const TestRoom m1(more, 1), m3(most, 3);
    EXPECT_EQ(stored(**again, (*again)->add_room(m1.id, more.output, *m1.init(), v4(10, 0, 0, 1), kThen)), Put::RoomsFromAddress);
    EXPECT_EQ(stored(**again, (*again)->add_room(m1.id, more.output, *m1.init(), v4(10, 5, 0, 1), kThen)), Put::Done);
    EXPECT_EQ(stored(**again, (*again)->add_room(m3.id, most.output, *m3.init(), v4(10, 6, 0, 1), kThen)), Put::RoomsInAll);
    EXPECT_EQ(stored(**again, (*again)->add_registration(first.id, relay_public(3), registration(first, 3), v4(10, 0, 0, 1))),
              Put::Done);
}

TEST(Store, AGroupGoesOnlyByItsOwnIdleTime) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), b(g, 11), c(h, 12);
    auto made = Store::in_memory(Limits{});
    ASSERT_TRUE(made) << made.error();
    auto& store = *made;
    const Address maker = v4(10, 0, 0, 1), registrant = v4(10, 0, 0, 2);
    ASSERT_EQ(stored(*store, store->add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    ASSERT_EQ(stored(*store, store->add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), maker, kThen)), Put::Done);
    ASSERT_EQ(stored(*store, store->add_registration(b.id, relay_public(3), registration(b, 3), registrant)), Put::Done);
    ASSERT_EQ(stored(*store, store->add_room(c.id, h.output, *c.init(), maker, kThen + 10)), Put::Done);
    // A use is never moved back.
    store->used({{g.output, kThen + 20}, {h.output, kThen + 5}});
    settle(*store);
    EXPECT_TRUE(store->unused_since(kThen + 9, 10).empty());
    EXPECT_EQ(store->unused_since(kThen + 30, 10), (std::vector{h.output, g.output}));
    EXPECT_EQ(store->unused_since(kThen + 30, 1), (std::vector{h.output}));

    const auto forgotten = store->forget_group(g.output);
    EXPECT_EQ(forgotten.size(), 2u);
    EXPECT_TRUE(settle(*store));
    EXPECT_FALSE(store->room(a.id));
    EXPECT_FALSE(store->room(b.id));
    EXPECT_FALSE(store->registered(b.id, relay_public(3)));
    EXPECT_FALSE(store->live_room(g.output));
    EXPECT_TRUE(store->room(c.id));
    // Its bookings are given back.
    EXPECT_EQ(store->bytes(), kStoredRoomCost);
    EXPECT_EQ(store->bytes_from(registrant), 0u);
    EXPECT_EQ(store->rooms_from(maker), 1u);
}

// A group's use is kept on disk at a coarse grain, so that uses make no
// stream of commits of their own: one within the grain of what is written
// stays in memory; one past it goes along with the next commit made
// anyway, or waits its time and then has one of its own.
TEST(Store, AUseIsWrittenAtACoarseGrainAndAlongWithOtherChanges) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), c(h, 12);
    const Address maker = v4(10, 0, 0, 1);
    auto made = Store::in_memory(Limits{});
    ASSERT_TRUE(made) << made.error();
    Store& s = **made;
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    ASSERT_EQ(stored(s, s.add_room(c.id, h.output, *c.init(), maker, kThen)), Put::Done);
    ASSERT_EQ(s.use_grain(), Store::kUseGrain);
    ASSERT_EQ(s.use_wait(), Store::kUseWait);

    s.used({{g.output, kThen + s.use_grain() - 1}});
    s.write_uses_due(kThen + s.use_grain() - 1);
    EXPECT_FALSE(s.queued());
    EXPECT_TRUE(s.take().empty());
    EXPECT_EQ(s.unused_since(kThen + s.use_grain() - 2, 10), std::vector{h.output});

    const std::uint64_t later = kThen + s.use_grain();
    s.used({{g.output, later}});
    s.write_uses_due(later);
    s.write_uses_due(later + s.use_wait() - 1);
    EXPECT_FALSE(s.queued());
    ASSERT_EQ(s.add_registration(a.id, relay_public(3), registration(a, 3), maker).put, Put::Done);
    std::vector<Write> writes = s.take();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].kind, Write::Kind::Registration);
    EXPECT_EQ(writes[1].kind, Write::Kind::Used);
    EXPECT_EQ(writes[1].uses, (std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>>{{g.output, later}}));
    ASSERT_TRUE(s.commit(writes));
    s.written(writes, true);

    s.used({{h.output, later}});
    s.write_uses_due(later);
    s.write_uses_due(later + s.use_wait() - 1);
    EXPECT_FALSE(s.queued());
    s.write_uses_due(later + s.use_wait());
    EXPECT_TRUE(s.queued());
    writes = s.take();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].uses, (std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>>{{h.output, later}}));
    EXPECT_TRUE(s.commit(writes));
    s.written(writes, true);
    // Written: the grain counts from there.
    s.used({{h.output, later + s.use_grain() - 1}});
    s.write_uses_due(later + 2 * s.use_wait());
    EXPECT_FALSE(s.queued());
}

// A store the relay can't use stops it at start, saying why.
TEST(Store, OneThatCantBeUsedIsRefusedAtStart) {
    TempDir dir;
    const auto file = dir.path() / kStoreFile;
    const auto expect_refused = [&](const std::string& what, const std::string& words) {
        auto store = Store::open(dir.path(), Limits{});
        ASSERT_FALSE(store) << what;
        EXPECT_TRUE(store.error().starts_with("the store " + file.string() + " ")) << store.error();
        EXPECT_NE(store.error().find(words), std::string::npos) << what << ": " << store.error();
    };
    {
        std::ofstream junk(file, std::ios::binary);
        junk << std::string(8192, 'x');
    }
    expect_refused("junk", "file is not a database");

    std::filesystem::remove(file);
    {
        auto held = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(held) << held.error();
        expect_refused("held by another relay", "is locked by another relay");
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    expect_refused("another version", "another version of the relay (7)");

    TempDir parent;
    std::ofstream(parent.path() / "taken") << "a file";
    auto store = Store::open(parent.path() / "taken" / "store", Limits{});
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with("couldn't make the store's folder")) << store.error();
}

// The folder holds who may enter which room: one the relay makes is 0700,
// the file 0600 (and SQLite's files beside it); a folder given that is a
// symlink, someone else's or open to others is refused, and left as it is.
TEST(Store, ItsFolderIsTheRelayUsersAlone) {
    TempDir dir;
    const auto made = dir.path() / "made" / "store";
    {
        auto store = Store::open(made, Limits{});
        ASSERT_TRUE(store) << store.error();
        const auto t = stored(**store, (*store)->add_room(TestRoom(TestGroup(1), 2).id, TestGroup(1).output,
                                                          *TestRoom(TestGroup(1), 2).init(), v4(10, 0, 0, 1), kThen));
        ASSERT_EQ(t, Put::Done);
        const auto mode = [](const std::filesystem::path& p) {
            return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
        };
        using std::filesystem::perms;
        EXPECT_EQ(mode(made), perms::owner_all);
        for (const char* file : {"rooms.db", "rooms.db-wal", "rooms.db-shm"})
            EXPECT_EQ(mode(made / file), perms::owner_read | perms::owner_write) << file;
    }
    struct Row {
        const char* what;
        std::function<std::filesystem::path()> make;
        std::string says;
    };
    const std::vector<Row> rows = {
        {"a symlink to a good folder",
         [&] {
             std::filesystem::create_symlink(made, dir.path() / "link");
             return dir.path() / "link";
         },
         "is a symlink"},
        {"open to others",
         [&] {
             std::filesystem::create_directory(dir.path() / "open");
             ::chmod((dir.path() / "open").c_str(), 0755);
             return dir.path() / "open";
         },
         "is open to others (mode 0755)"},
        {"someone else's",
         [&] {
             std::filesystem::create_directory(dir.path() / "theirs");
             ::chmod((dir.path() / "theirs").c_str(), 0700);
             if (::chown((dir.path() / "theirs").c_str(), ::geteuid() + 1, ::getegid()) != 0) return std::filesystem::path();
             return dir.path() / "theirs";
         },
         "belongs to user"},
        {"a file",
         [&] {
             std::ofstream(dir.path() / "file") << "x";
             return dir.path() / "file";
         },
         "isn't a folder"},
    };
    for (const Row& row : rows) {
        const auto folder = row.make();
        if (folder.empty()) {
            std::cerr << "not tried (no other owner can be given here): " << row.what << std::endl;
            continue;
        }
        struct stat before{};
        ::lstat(folder.c_str(), &before);
        auto store = Store::open(folder, Limits{});
        ASSERT_FALSE(store) << row.what;
        EXPECT_NE(store.error().find(row.says), std::string::npos) << row.what << ": " << store.error();
        struct stat after{};
        ::lstat(folder.c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode) << row.what;
    }
    // The folder behind the symlink was left as it was, and works.
    EXPECT_TRUE(Store::open(made, Limits{}));
}

// A damaged page stops the relay at start, saying so, rather than serving
// from it.
TEST(Store, ADamagedFileIsRefusedAtStart) {
    TempDir dir;
    {
        auto store = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(store) << store.error();
        for (std::uint8_t n = 1; n <= 40; ++n) {
            const TestGroup g(n);
            const TestRoom r(g, 3);
            ASSERT_EQ(stored(**store, (*store)->add_room(r.id, g.output, *r.init(), v4(10, 0, n, 1), kThen)), Put::Done);
        }
    }
    // Written whole into the file (no WAL left), then the cell pointers of
    // the rooms' first page overwritten.
    int root = 0, page_size = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema "
                               "WHERE name = 'rooms'", -1, &q, nullptr);
        if (sqlite3_step(q) == SQLITE_ROW) {
            root = sqlite3_column_int(q, 0);
            page_size = sqlite3_column_int(q, 1);
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
    ASSERT_GT(root, 1);
    {
        std::fstream f(dir.path() / kStoreFile, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(root - 1) * page_size + 12);
        const std::string junk(64, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto store = Store::open(dir.path(), Limits{});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("is damaged (quick_check: "), std::string::npos) << store.error();
}

// A commit that fails (the file held by someone else, here) is answered as
// not kept, and taken back out of memory: the room is unknown again, its
// booking given back, and the same change made later is kept.
TEST(Store, AFailedCommitIsTakenBackOutOfMemory) {
    TempDir dir;
    auto opened = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(opened) << opened.error();
    Store& s = **opened;
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11);
    const Address maker = v4(10, 0, 0, 1);
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Planned room = s.add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), maker, kThen);
    const Planned key = s.add_registration(a.id, relay_public(3), registration(a, 3), maker);
    ASSERT_EQ(room.put, Put::Done);
    ASSERT_NE(room.ticket, 0u);
    ASSERT_EQ(key.put, Put::Done);
    // Known at once, as queued.
    EXPECT_EQ(s.live_room(g.output), b.id);
    EXPECT_TRUE(s.registered(a.id, relay_public(3)));
    EXPECT_EQ(s.room(a.id)->registrations, 1u);
    EXPECT_EQ(s.bytes_from(maker), 2 * kStoredRoomCost + kStoredRegistrationCost);
    EXPECT_FALSE(settle(s));
    EXPECT_FALSE(s.room(b.id));
    EXPECT_EQ(s.live_room(g.output), a.id);
    EXPECT_FALSE(s.registered(a.id, relay_public(3)));
    EXPECT_EQ(s.room(a.id)->registrations, 0u);
    EXPECT_EQ(s.bytes_from(maker), kStoredRoomCost);
    EXPECT_EQ(s.bytes(), kStoredRoomCost);
    EXPECT_EQ(s.rooms(), 1u);

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_EQ(stored(s, s.add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), maker, kThen)), Put::Done);
    EXPECT_EQ(s.live_room(g.output), b.id);
    EXPECT_EQ(s.bytes(), 2 * kStoredRoomCost);
}

// Holds the store's file for a test: its writes fail (the database is
// busy) until let go.
class Held {
public:
    explicit Held(const std::filesystem::path& folder) {
        sqlite3_open((folder / kStoreFile).c_str(), &db_);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Held() { let_go(); }
    bool held() const { return held_; }
    void let_go() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// A change rests on those queued before it: a registration in a room whose
// own write is still to be committed. When the room's commit fails, the
// registration queued behind it fails with it, though its own commit
// would have held; nothing of either is booked or stored after a restart.
TEST(Store, AFailedCommitFailsWhatIsQueuedBehindIt) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    const Address maker = v4(10, 0, 0, 1), registrant = v4(10, 9, 0, 1);
    TempDir dir;
    {
        auto opened = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(opened) << opened.error();
        Store& s = **opened;
        const Planned room = s.add_room(a.id, g.output, *a.init(), maker, kThen);
        ASSERT_EQ(room.put, Put::Done);
        const auto batch = s.take();
        const Planned key = s.add_registration(a.id, relay_public(3), registration(a, 3), registrant);
        ASSERT_EQ(key.put, Put::Done);
        ASSERT_NE(key.ticket, room.ticket);
        EXPECT_EQ(s.bytes_from(registrant), kStoredRegistrationCost);
        {
            Held held(dir.path());
            ASSERT_TRUE(held.held());
            s.give_written(batch, s.commit(batch));
        }
        std::map<std::uint64_t, bool> outcome;
        while (s.more_written()) {
            for (const auto& [w, held] : s.written_some(1)) outcome[w.ticket] = held;
        }
        EXPECT_EQ(outcome, (std::map<std::uint64_t, bool>{{room.ticket, false}, {key.ticket, false}}));
        EXPECT_FALSE(s.queued());  // nothing is left for the next commit
        EXPECT_FALSE(s.room(a.id));
        EXPECT_FALSE(s.registered(a.id, relay_public(3)));
        EXPECT_EQ(s.bytes_from(registrant), 0u);
        EXPECT_EQ(s.bytes(), 0u);
        EXPECT_TRUE(settle(s));
    }
    auto again = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE((*again)->room(a.id));
    EXPECT_FALSE((*again)->registered(a.id, relay_public(3)));
    EXPECT_EQ((*again)->bytes_from(registrant), 0u);
    EXPECT_EQ((*again)->bytes(), 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM rooms), (SELECT count(*) FROM registrations)", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0);
    EXPECT_EQ(sqlite3_column_int(q, 1), 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// What a commit must change is checked: a registration of a room the file
// doesn't hold, and a raise of a room it doesn't hold, fail (here the rows
// were taken from under the store).
TEST(Store, AChangeThatChangesNoRowFails) {
    const TestGroup g(1);
    const TestRoom a(g, 10), b(g, 11);
    const Address maker = v4(10, 0, 0, 1);
    TempDir dir;
    auto opened = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(opened) << opened.error();
    Store& s = **opened;
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    ASSERT_EQ(stored(s, s.add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), maker, kThen)), Put::Done);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM rooms", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(stored(s, s.add_registration(b.id, relay_public(3), registration(b, 3), maker)), Put::Failed);
    EXPECT_EQ(stored(s, s.add_room(a.id, g.output, *relvo_relay_testing::move(b, a, 2), maker, kThen)), Put::Failed);
    EXPECT_EQ(s.room(a.id)->position, 0u);
    EXPECT_EQ(s.live_room(g.output), b.id);
    EXPECT_TRUE(s.stopped().empty());  // not the disk's fault
}

// A store of the first version is read: its rooms and registrations kept,
// a registration of a room it doesn't hold dropped with its booking, and
// the reference to the room in force from then on.
TEST(Store, AStoreOfTheFirstVersionIsBroughtForward) {
    const TestGroup g(1);
    const TestRoom a(g, 10), gone(g, 11);
    const Address maker = v4(10, 0, 0, 1), registrant = v4(10, 9, 0, 1), orphan_maker = v4(10, 8, 0, 1);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &db), SQLITE_OK);
        const char* v1 = R"(
PRAGMA journal_mode=WAL;
CREATE TABLE groups(output_key BLOB PRIMARY KEY, last_used INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX groups_by_use ON groups(last_used);
CREATE TABLE rooms(id BLOB PRIMARY KEY, output_key BLOB NOT NULL, position INTEGER NOT NULL, frame BLOB NOT NULL,
  maker BLOB NOT NULL) WITHOUT ROWID;
CREATE INDEX rooms_by_group ON rooms(output_key, position);
CREATE TABLE registrations(room BLOB NOT NULL, relay_key BLOB NOT NULL, frame BLOB NOT NULL, by BLOB NOT NULL,
  PRIMARY KEY(room, relay_key)) WITHOUT ROWID;
CREATE TABLE shares(holder BLOB PRIMARY KEY, bytes INTEGER NOT NULL, rooms INTEGER NOT NULL) WITHOUT ROWID;
PRAGMA user_version=1;
)";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_stmt* q = nullptr;
        const auto insert = [&](const char* sql, std::vector<Bytes> blobs, std::int64_t n = -1) {
            sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
            int i = 1;
            for (const Bytes& b : blobs) sqlite3_bind_blob(q, i++, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            if (n >= 0) sqlite3_bind_int64(q, i, n);
            EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_finalize(q);
        };
        const auto b = [](const auto& a) { return Bytes(a.begin(), a.end()); };
        insert("INSERT INTO rooms VALUES(?1, ?2, ?5, ?3, ?4)", {b(a.id), b(g.output), *a.init(), b(maker)}, 0);
        insert("INSERT INTO groups VALUES(?1, ?2)", {b(g.output)}, static_cast<std::int64_t>(kThen));
        insert("INSERT INTO registrations VALUES(?1, ?2, ?3, ?4)",
               {b(a.id), b(relay_public(3)), registration(a, 3), b(registrant)});
        insert("INSERT INTO registrations VALUES(?1, ?2, ?3, ?4)",
               {b(gone.id), b(relay_public(4)), registration(gone, 4), b(orphan_maker)});
        sqlite3_close(db);
    }
    {
        auto opened = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(opened) << opened.error();
        Store& s = **opened;
        EXPECT_TRUE(s.room(a.id));
        EXPECT_TRUE(s.registered(a.id, relay_public(3)));
        EXPECT_FALSE(s.registered(gone.id, relay_public(4)));
        EXPECT_EQ(s.bytes_from(maker), kStoredRoomCost);
        EXPECT_EQ(s.bytes_from(registrant), kStoredRegistrationCost);
        EXPECT_EQ(s.bytes_from(orphan_maker), 0u);
        EXPECT_EQ(s.bytes(), kStoredRoomCost + kStoredRegistrationCost);
        EXPECT_TRUE(s.unused_since(kThen - 1, 10).empty());
        EXPECT_EQ(s.unused_since(kThen, 10).size(), 1u);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFile).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    EXPECT_NE(sqlite3_exec(db, "INSERT INTO registrations VALUES(x'00', x'00', x'00', x'00')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto again = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE((*again)->registered(a.id, relay_public(3)));
}

// The disk failing a write the store was making (an injected EIO on every
// write of the unix VFS): that change fails, and no later one is taken,
// though the disk is well again, until the store is opened again. What is
// known is still known.
namespace failing {
ssize_t pwrite_fails(int, const void*, size_t, off_t) {
    errno = EIO;
    return -1;
}
ssize_t write_fails(int, const void*, size_t) {
    errno = EIO;
    return -1;
}
}  // namespace failing

TEST(Store, AfterAnIOErrorItTakesNoMoreChanges) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), b(g, 11), c(h, 12);
    const Address maker = v4(10, 0, 0, 1);
    TempDir dir;
    {
        auto opened = Store::open(dir.path(), Limits{});
        ASSERT_TRUE(opened) << opened.error();
        Store& s = **opened;
        ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        ASSERT_NE(vfs, nullptr);
        int replaced = 0;
        for (const char* name : {"pwrite", "pwrite64"})
            if (vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(&failing::pwrite_fails)) == SQLITE_OK)
                ++replaced;
        if (vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&failing::write_fails)) == SQLITE_OK)
            ++replaced;
        ASSERT_GT(replaced, 0);
        const Planned failed = s.add_room(b.id, g.output, *relvo_relay_testing::move(a, b, 1), maker, kThen);
        ASSERT_EQ(failed.put, Put::Done);
        const bool held = settle(s);
        for (const char* name : {"pwrite", "pwrite64", "write"}) vfs->xSetSystemCall(vfs, name, nullptr);
        EXPECT_FALSE(held);
        EXPECT_NE(s.stopped().find("failed: disk I/O error"), std::string::npos) << s.stopped();
        EXPECT_EQ(s.add_room(c.id, h.output, *c.init(), maker, kThen).put, Put::Stopped);
        EXPECT_EQ(s.add_registration(a.id, relay_public(3), registration(a, 3), maker).put, Put::Stopped);
        EXPECT_FALSE(s.queued());
        EXPECT_TRUE(s.room(a.id));
        EXPECT_FALSE(s.room(b.id));
    }
    auto again = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(stored(**again, (*again)->add_room(c.id, h.output, *c.init(), maker, kThen)), Put::Done);
}

// The file and its log taken from under a running store: the commit that
// finds them gone is not kept, no later change is taken, and the folder
// stays locked against a second store.
TEST(Store, ItsFileRemovedItTakesNoMoreChangesAndKeepsItsFolder) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), c(h, 12);
    const Address maker = v4(10, 0, 0, 1);
    TempDir dir;
    auto opened = Store::open(dir.path(), Limits{});
    ASSERT_TRUE(opened) << opened.error();
    Store& s = **opened;
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
    for (const char* file : {"rooms.db", "rooms.db-wal"}) ASSERT_TRUE(std::filesystem::remove(dir.path() / file));
    EXPECT_EQ(stored(s, s.add_room(c.id, h.output, *c.init(), maker, kThen)), Put::Failed);
    EXPECT_NE(s.stopped().find("was removed or replaced"), std::string::npos) << s.stopped();
    EXPECT_EQ(s.add_registration(a.id, relay_public(3), registration(a, 3), maker).put, Put::Stopped);
    EXPECT_TRUE(s.room(a.id));
    auto second = Store::open(dir.path(), Limits{});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("is locked by another relay"), std::string::npos) << second.error();
}

// The log copied into the file beside the commits, never inside one: with
// every write to the database file itself held at a gate (the log's pass),
// but for the committing thread's, whose are counted, commits take the log
// well past the point where it is copied, and none of them writes the
// file. Meanwhile the copy has begun (it waits at the gate); once the gate
// opens, everything is kept.
namespace gated {
std::mutex mu;
std::condition_variable changed;
bool shut = true;
std::string file;
std::thread::id committer;
int by_committer = 0;
int held = 0;
sqlite3_syscall_ptr real[3] = {};
constexpr const char* kNames[3] = {"pwrite", "pwrite64", "write"};

bool to_file(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == file;
}
void pass(int fd) {
    if (!to_file(fd)) return;
    std::unique_lock lock(mu);
    if (std::this_thread::get_id() == committer) {
        ++by_committer;
        return;
    }
    ++held;
    changed.notify_all();
    changed.wait(lock, [] { return !shut; });
}
ssize_t pwrite(int fd, const void* b, size_t n, off_t at) {
    pass(fd);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real[0])(fd, b, n, at);
}
ssize_t pwrite64(int fd, const void* b, size_t n, off_t at) {
    pass(fd);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real[1])(fd, b, n, at);
}
ssize_t write(int fd, const void* b, size_t n) {
    pass(fd);
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(real[2])(fd, b, n);
}

// Shut on the file for every thread but the calling one, until open() or
// its end, which also gives SQLite its own calls back.
struct Gate {
    explicit Gate(const std::filesystem::path& path) {
        shut = true;
        held = by_committer = 0;
        file = std::filesystem::canonical(path).string();
        committer = std::this_thread::get_id();
        const sqlite3_syscall_ptr mine[3] = {reinterpret_cast<sqlite3_syscall_ptr>(&gated::pwrite),
                                             reinterpret_cast<sqlite3_syscall_ptr>(&gated::pwrite64),
                                             reinterpret_cast<sqlite3_syscall_ptr>(&gated::write)};
        for (int i = 0; i < 3; ++i) {
            real[i] = vfs->xGetSystemCall(vfs, kNames[i]);
            if (real[i] && vfs->xSetSystemCall(vfs, kNames[i], mine[i]) == SQLITE_OK) ++installed;
        }
    }
    ~Gate() {
        open();
        for (int i = 0; i < 3; ++i)
            if (real[i]) vfs->xSetSystemCall(vfs, kNames[i], real[i]);
    }
    void open() {
        std::lock_guard lock(mu);
        shut = false;
        changed.notify_all();
    }
    // Whether a thread other than the calling one waits at the gate, within
    // `bound` (which only keeps a wait that never ends from hanging a run).
    bool held_within(std::chrono::seconds bound) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, bound, [] { return held > 0; });
    }
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    int installed = 0;
};
}  // namespace gated

TEST(Store, ItsLogIsCopiedIntoItsFileOutsideTheCommits) {
    Limits limits;
    limits.store_per_address = limits.store;
    const TestGroup g(1);
    const TestRoom a(g, 10);
    const Address maker = v4(10, 0, 0, 1);
    const Bytes frame(frames::kRegistrationSize, 0x5a);
    TempDir dir;
    std::size_t n = 0;
    {
        auto opened = Store::open(dir.path(), limits);
        ASSERT_TRUE(opened) << opened.error();
        Store& s = **opened;
        ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
        gated::Gate gate(dir.path() / kStoreFile);
        ASSERT_GT(gate.installed, 0);
        const auto log_pages = [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(dir.path() / (std::string(kStoreFile) + "-wal"), ec);
            return ec ? 0 : (size - 32) / (24 + 4096);
        };
        bool kept = true;
        while (kept && log_pages() < 1'100) {
            for (int i = 0; i < 64; ++i, ++n) kept = kept && s.add_registration(a.id, nth_key(n), frame, maker).put == Put::Done;
            kept = kept && settle(s);
        }
        const bool copying = gated::by_committer == 0 && gate.held_within(std::chrono::seconds(60));
        gate.open();
        EXPECT_TRUE(kept);
        EXPECT_EQ(gated::by_committer, 0) << "a commit wrote the database file itself";
        EXPECT_TRUE(copying) << "no copy of the log began";
        // The copy let through, commits go on as before.
        EXPECT_EQ(stored(s, s.add_registration(a.id, nth_key(n), frame, maker)), Put::Done);
        ++n;
        const auto closed = s.stopped();
        EXPECT_TRUE(closed.empty()) << closed;
    }
    auto again = Store::open(dir.path(), limits);
    ASSERT_TRUE(again) << again.error();
    for (std::size_t k = 0; k < n; k += 97) EXPECT_TRUE((*again)->registered(a.id, nth_key(k))) << k;
    EXPECT_TRUE((*again)->registered(a.id, nth_key(n - 1)));
}

// A queue the disk doesn't keep up with refuses changes, and says so once
// in a while, not once a change.
TEST(Store, BeingBehindIsSaidOnceInAWhile) {
    Limits limits;
    limits.store_per_address = limits.store;
    auto made = Store::in_memory(limits);
    ASSERT_TRUE(made) << made.error();
    Store& s = **made;
    const TestGroup g(1);
    const TestRoom a(g, 10);
    ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), v4(10, 0, 0, 1), kThen)), Put::Done);
    const Bytes frame(frames::kRegistrationSize, 0x5a);
    std::size_t n = 0;
    for (; n < Store::kMostQueued; ++n) ASSERT_EQ(s.add_registration(a.id, nth_key(n), frame, v4(10, 0, 0, 1)).put, Put::Done);
    std::ostringstream said;
    auto* before = std::cerr.rdbuf(said.rdbuf());
    int refused = 0;
    for (int i = 0; i < 1000; ++i, ++n) refused += s.add_registration(a.id, nth_key(n), frame, v4(10, 0, 0, 1)).put == Put::Failed;
    std::cerr.rdbuf(before);
    EXPECT_EQ(refused, 1000);
    const std::string lines = said.str();
    EXPECT_EQ(std::ranges::count(lines, '\n'), 1) << lines;
    EXPECT_NE(lines.find("the store is 16384 writes behind"), std::string::npos) << lines;
}

// A group's use noted while the store takes no changes (a failed commit
// being taken back, or the writer far behind) is kept in memory at once
// and written with the next commit: the group isn't taken for unused
// meanwhile, and its use is there after a restart.
TEST(Store, AUseNotedWhileNoChangeIsTakenIsKept) {
    constexpr std::uint64_t kDay = 86'400;
    Limits limits;
    limits.store_per_address = limits.store;
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), c(h, 12);
    const Address maker = v4(10, 0, 0, 1);
    TempDir dir;
    {
        auto opened = Store::open(dir.path(), limits);
        ASSERT_TRUE(opened) << opened.error();
        Store& s = **opened;
        ASSERT_EQ(stored(s, s.add_room(a.id, g.output, *a.init(), maker, kThen)), Put::Done);
        ASSERT_EQ(stored(s, s.add_room(c.id, h.output, *c.init(), maker, kThen)), Put::Done);
        {
            Held held(dir.path());
            ASSERT_TRUE(held.held());
            ASSERT_EQ(s.add_registration(a.id, relay_public(3), registration(a, 3), maker).put, Put::Done);
            std::vector<Write> writes = s.take();
            const bool kept = s.commit(writes);
            ASSERT_FALSE(kept);
            s.give_written(std::move(writes), kept);
            s.used({{g.output, kThen + 80 * kDay}});
            s.write_uses_due(kThen + 80 * kDay);
            while (s.more_written()) s.written_some(1);
        }
        EXPECT_EQ(s.unused_since(kThen + 80 * kDay - 1, 10), std::vector{h.output});
        // Its wait over, it is written in a commit of its own.
        s.write_uses_due(kThen + 80 * kDay + s.use_wait());
        EXPECT_TRUE(s.queued());
        EXPECT_TRUE(settle(s));

        const Bytes frame(frames::kRegistrationSize, 0x5a);
        for (std::size_t n = 0; n < Store::kMostQueued; ++n) {
            ASSERT_EQ(s.add_registration(c.id, nth_key(n), frame, maker).put, Put::Done);
        }
        s.used({{h.output, kThen + 81 * kDay}});
        EXPECT_EQ(s.unused_since(kThen + 81 * kDay - 1, 10), std::vector{g.output});
        const std::vector<Write> behind = s.take();
        ASSERT_FALSE(behind.empty());
        EXPECT_EQ(behind.back().kind, Write::Kind::Used);
        EXPECT_EQ(behind.back().uses,
                  (std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>>{{h.output, kThen + 81 * kDay}}));
        // Taken back, not written: the registrations' frames are not ones
        // the store could read back.
        s.give_written(behind, false);
        while (s.more_written()) s.written_some(Store::kMostQueued);
        s.write_every_use();
        EXPECT_TRUE(settle(s));
    }
    auto again = Store::open(dir.path(), limits);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->unused_since(kThen + 80 * kDay - 1, 10), std::vector<crypto::ByteArray<32>>{});
    EXPECT_EQ((*again)->unused_since(kThen + 81 * kDay, 10), (std::vector{g.output, h.output}));
}

// Stored rows are read back through the frames' readers: a row that isn't
// exactly what the relay writes, or whose frame names another room, is
// none.
TEST(Store, RowsReadBackOnlyAsWritten) {
    const TestGroup g(1), h(2);
    const TestRoom a(g, 10), b(g, 11);
    const Bytes init = *a.init(), moved = *relvo_relay_testing::move(a, b, 4);
    const Address maker = v4(10, 0, 0, 1);
    const Bytes id_a(a.id.begin(), a.id.end()), id_b(b.id.begin(), b.id.end()), key(g.output.begin(), g.output.end()),
        other_key(h.output.begin(), h.output.end()), by(maker.begin(), maker.end());
    ASSERT_TRUE(read_stored_room(id_a, key, init, by));
    const auto read = read_stored_room(id_b, key, moved, by);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->position, 4u);
    EXPECT_EQ(read->room_key, b.key.public_key());

    Bytes counter_one = init;
    counter_one[70] = 1;
    const Bytes short_id(id_a.begin(), id_a.end() - 1);
    Bytes long_maker = by;
    long_maker.push_back(0);
    struct Row {
        const char* what;
        Bytes id, key, frame, maker;
    };
    const std::vector<Row> rows = {
        {"the init under another room's id", id_b, key, init, by},
        {"the move under its source's id", id_a, key, moved, by},
        {"another group's key", id_a, other_key, init, by},
        {"an init of counter 1", id_a, key, counter_one, by},
        {"a short id", short_id, key, init, by},
        {"a long maker", id_a, key, init, long_maker},
        {"a frame cut short", id_a, key, Bytes(init.begin(), init.end() - 1), by},
        {"a registration for a frame", id_a, key, registration(a, 3), by},
        {"nothing", {}, {}, {}, {}},
    };
    for (const Row& row : rows) EXPECT_FALSE(read_stored_room(row.id, row.key, row.frame, row.maker)) << row.what;
}

}  // namespace
