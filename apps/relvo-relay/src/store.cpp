#include "relvo_relay/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>

#include "crypto/cursor.hpp"

namespace relvo_relay {

using crypto::ByteArray;
using crypto::ByteView;
using frames::Key33;
using frames::RoomId;

namespace {

constexpr int kVersion = 1;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS groups(
  output_key BLOB PRIMARY KEY,
  last_used INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS groups_by_use ON groups(last_used);
CREATE TABLE IF NOT EXISTS rooms(
  id BLOB PRIMARY KEY,
  output_key BLOB NOT NULL,
  position INTEGER NOT NULL,
  frame BLOB NOT NULL,
  maker BLOB NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS rooms_by_group ON rooms(output_key, position);
CREATE TABLE IF NOT EXISTS registrations(
  room BLOB NOT NULL,
  relay_key BLOB NOT NULL,
  frame BLOB NOT NULL,
  by BLOB NOT NULL,
  PRIMARY KEY(room, relay_key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS shares(
  holder BLOB PRIMARY KEY,
  bytes INTEGER NOT NULL,
  rooms INTEGER NOT NULL) WITHOUT ROWID;
)";

// A share's holder: a level byte and the address, masked to the level.
using Holder = std::array<std::uint8_t, 17>;
constexpr std::uint8_t kTotal = 0xFF;
// Every share a booking is on: the address's, its networks' and the total.
constexpr std::array<std::uint8_t, kNetworkLevels + 1> kHolders = {0, 1, 2, kTotal};

Holder holder(std::uint8_t level, const Address& a) {
    Holder h{};
    h[0] = level;
    if (level == kTotal) return h;
    const Address network = network_of(a, level);
    std::copy(network.begin(), network.end(), h.begin() + 1);
    return h;
}

void log_error(sqlite3* db, std::string_view what) {
    std::cerr << "relvo-relay: the store couldn't " << what << ": " << sqlite3_errmsg(db) << std::endl;
}

}  // namespace

// One prepared statement, reset after each use.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(s_); }
    bool prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK; }

    Statement& blob(int i, ByteView b) {
        sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(s_); }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    ByteView column_blob(int i) const {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
        const int n = sqlite3_column_bytes(s_, i);
        return p == nullptr || n <= 0 ? ByteView() : ByteView(p, static_cast<std::size_t>(n));
    }
    std::int64_t column_integer(int i) const { return sqlite3_column_int64(s_, i); }

private:
    sqlite3_stmt* s_ = nullptr;
};

namespace {

// Resets the statement however the scope is left.
struct Using {
    explicit Using(Statement& s) : s(s) {}
    ~Using() { s.reset(); }
    Statement& s;
};

}  // namespace

struct Store::Statements {
    Statement begin, commit, rollback;
    Statement room, live, registration_count, registered;
    Statement insert_group, insert_room, raise_room, insert_registration;
    Statement share, upsert_share, touch, unused, group_rooms, room_registrations;
    Statement delete_registrations, delete_rooms, delete_group, count_groups;
};

std::optional<StoredRoom> read_stored_room(ByteView id, ByteView output_key, ByteView frame, ByteView maker) {
    crypto::ByteReader id_r(id), key_r(output_key), maker_r(maker);
    auto room_id = id_r.array<16>();
    auto key = key_r.array<32>();
    auto made_by = maker_r.array<16>();
    if (!room_id || !key || !made_by || !id_r.at_end() || !key_r.at_end() || !maker_r.at_end()) return std::nullopt;
    StoredRoom r;
    r.id = *room_id;
    r.output_key = *key;
    r.maker = *made_by;
    if (auto init = frames::read_room_init(frame)) {
        if (init->output_key != r.output_key || init->counter != 0) return std::nullopt;
        r.room_key = init->room_key;
        r.position = 0;
    } else if (auto mv = frames::read_move(frame)) {
        r.room_key = mv->to;
        r.position = mv->epoch;
    } else {
        return std::nullopt;
    }
    if (frames::room_id(r.output_key, r.room_key) != r.id) return std::nullopt;
    return r;
}

Store::Store(sqlite3* db, const Limits& limits) : db_(db), limits_(limits), st_(std::make_unique<Statements>()) {}

Store::~Store() {
    st_.reset();
    sqlite3_close_v2(db_);
}

namespace {

std::string error_of(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The settings, the lock held for the process's life, the schema and its
// version; the error's text, or nothing.
std::expected<void, std::string> set_up(sqlite3* db, bool on_disk) {
    sqlite3_extended_result_codes(db, 1);
    // Nobody else may use the file while the relay runs, and nobody is
    // waited for.
    if (on_disk && (!exec(db, "PRAGMA locking_mode=EXCLUSIVE") || !exec(db, "PRAGMA journal_mode=WAL") ||
                    !exec(db, "PRAGMA synchronous=FULL"))) {
        return std::unexpected(error_of(db, "can't be used"));
    }
    // Taking the write lock here keeps it: nobody else opens the file after.
    if (!exec(db, "BEGIN EXCLUSIVE")) return std::unexpected(error_of(db, "can't be used"));
    int version = -1;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            version = sqlite3_column_int(s, 0);
        }
        sqlite3_finalize(s);
    }
    if (version < 0) {
        exec(db, "ROLLBACK");
        return std::unexpected(error_of(db, "can't be read"));
    }
    if (version != 0 && version != kVersion) {
        exec(db, "ROLLBACK");
        return std::unexpected("was written by another version of the relay (" + std::to_string(version) + ")");
    }
    const std::string set_version = "PRAGMA user_version=" + std::to_string(kVersion);
    if (!exec(db, kSchema) || !exec(db, set_version.c_str()) || !exec(db, "COMMIT")) {
        const std::string e = error_of(db, "can't be used");
        exec(db, "ROLLBACK");
        return std::unexpected(e);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& folder,
                                                               const Limits& limits) {
    const std::string where = "the store " + (folder / kStoreFile).string() + " ";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("couldn't make the store's folder " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
    sqlite3* db = nullptr;
    const std::string file = (folder / kStoreFile).string();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string e = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return std::unexpected(where + "can't be opened: " + e);
    }
    std::unique_ptr<Store> store(new Store(db, limits));
    if (auto ok = set_up(db, true); !ok) return std::unexpected(where + ok.error());
    if (auto ok = store->prepare(); !ok) return std::unexpected(where + ok.error());
    return store;
}

std::unique_ptr<Store> Store::in_memory(const Limits& limits) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        throw std::bad_alloc();
    }
    std::unique_ptr<Store> store(new Store(db, limits));
    if (!set_up(db, false) || !store->prepare()) throw std::bad_alloc();
    return store;
}

std::expected<void, std::string> Store::prepare() {
    Statements& s = *st_;
    const std::pair<Statement*, const char*> all[] = {
        {&s.begin, "BEGIN IMMEDIATE"},
        {&s.commit, "COMMIT"},
        {&s.rollback, "ROLLBACK"},
        {&s.room, "SELECT id, output_key, frame, maker FROM rooms WHERE id = ?1"},
        {&s.live, "SELECT id FROM rooms WHERE output_key = ?1 ORDER BY position DESC LIMIT 1"},
        {&s.registration_count, "SELECT count(*) FROM registrations WHERE room = ?1"},
        {&s.registered, "SELECT 1 FROM registrations WHERE room = ?1 AND relay_key = ?2"},
        {&s.insert_group, "INSERT OR IGNORE INTO groups(output_key, last_used) VALUES(?1, ?2)"},
        {&s.insert_room, "INSERT INTO rooms(id, output_key, position, frame, maker) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&s.raise_room, "UPDATE rooms SET position = ?2, frame = ?3 WHERE id = ?1 AND position < ?2"},
        {&s.insert_registration,
         "INSERT OR IGNORE INTO registrations(room, relay_key, frame, by) VALUES(?1, ?2, ?3, ?4)"},
        {&s.share, "SELECT bytes, rooms FROM shares WHERE holder = ?1"},
        {&s.upsert_share,
         "INSERT INTO shares(holder, bytes, rooms) VALUES(?1, ?2, ?3) ON CONFLICT(holder) DO UPDATE SET "
         "bytes = bytes + ?2, rooms = rooms + ?3"},
        {&s.touch, "UPDATE groups SET last_used = max(last_used, ?2) WHERE output_key = ?1"},
        {&s.unused, "SELECT output_key FROM groups WHERE last_used <= ?1 ORDER BY last_used LIMIT ?2"},
        {&s.group_rooms, "SELECT id, maker FROM rooms WHERE output_key = ?1"},
        {&s.room_registrations, "SELECT by FROM registrations WHERE room = ?1"},
        {&s.delete_registrations, "DELETE FROM registrations WHERE room = ?1"},
        {&s.delete_rooms, "DELETE FROM rooms WHERE output_key = ?1"},
        {&s.delete_group, "DELETE FROM groups WHERE output_key = ?1"},
        {&s.count_groups, "SELECT count(*) FROM groups"},
    };
    for (const auto& [statement, sql] : all) {
        if (!statement->prepare(db_, sql)) return std::unexpected(error_of(db_, "can't be used"));
    }
    // What is booked in all.
    Using u(s.share);
    const Holder total = holder(kTotal, {});
    const int rc = s.share.blob(1, total).step();
    if (rc == SQLITE_ROW) {
        bytes_ = static_cast<std::size_t>(s.share.column_integer(0));
        rooms_ = static_cast<std::size_t>(s.share.column_integer(1));
    } else if (rc != SQLITE_DONE) {
        return std::unexpected(error_of(db_, "can't be read"));
    }
    return {};
}

bool Store::begin() {
    Using u(st_->begin);
    if (st_->begin.step() == SQLITE_DONE) return true;
    log_error(db_, "begin a change");
    return false;
}

bool Store::commit() {
    Using u(st_->commit);
    if (st_->commit.step() == SQLITE_DONE) return true;
    log_error(db_, "write a change");
    rollback();
    return false;
}

void Store::rollback() {
    Using u(st_->rollback);
    st_->rollback.step();
}

std::optional<StoredRoom> Store::room(const RoomId& id) {
    Statements& s = *st_;
    std::optional<StoredRoom> out;
    {
        Using u(s.room);
        const int rc = s.room.blob(1, id).step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) log_error(db_, "read a room");
            return std::nullopt;
        }
        out = read_stored_room(s.room.column_blob(0), s.room.column_blob(1), s.room.column_blob(2),
                               s.room.column_blob(3));
        if (!out || out->id != id) {
            std::cerr << "relvo-relay: the store holds a room " << frames::room_id_hex(id)
                      << " that doesn't read back; it is taken as unknown" << std::endl;
            return std::nullopt;
        }
    }
    Using u(s.registration_count);
    if (s.registration_count.blob(1, id).step() == SQLITE_ROW) {
        out->registrations = static_cast<std::size_t>(s.registration_count.column_integer(0));
    }
    return out;
}

std::optional<RoomId> Store::live_room(const ByteArray<32>& output_key) {
    Using u(st_->live);
    if (st_->live.blob(1, output_key).step() != SQLITE_ROW) return std::nullopt;
    crypto::ByteReader r(st_->live.column_blob(0));
    auto id = r.array<16>();
    if (!id || !r.at_end()) return std::nullopt;
    return *id;
}

// Whether `bytes` and `rooms` more fit every share of the address and the
// budget; booked if they do (within the caller's transaction).
Put Store::book(const Address& from, std::size_t bytes, std::size_t rooms) {
    Statements& s = *st_;
    const auto share_of = [&](const Holder& h) {
        Using u(s.share);
        std::pair<std::size_t, std::size_t> got{0, 0};
        if (s.share.blob(1, h).step() == SQLITE_ROW) {
            got = {static_cast<std::size_t>(s.share.column_integer(0)),
                   static_cast<std::size_t>(s.share.column_integer(1))};
        }
        return got;
    };
    if (rooms > 0 && share_of(holder(0, from)).second + rooms > limits_.rooms_per_address) {
        return Put::RoomsFromAddress;
    }
    if (rooms_ + rooms > limits_.rooms) return Put::RoomsInAll;
    for (std::uint8_t level = 0; level < kNetworkLevels; ++level) {
        const std::size_t cap = network_share(limits_.store_per_address, level);
        if (bytes > cap - std::min(cap, share_of(holder(level, from)).first)) return Put::Address;
    }
    if (bytes > limits_.store - std::min(limits_.store, bytes_)) return Put::All;
    for (std::uint8_t level : kHolders) {
        Using u(s.upsert_share);
        const Holder h = holder(level, from);
        if (s.upsert_share.blob(1, h)
                .integer(2, static_cast<std::int64_t>(bytes))
                .integer(3, static_cast<std::int64_t>(rooms))
                .step() != SQLITE_DONE) {
            return Put::Failed;
        }
    }
    return Put::Done;
}

void Store::unbook(const Address& from, std::size_t bytes, std::size_t rooms) {
    for (std::uint8_t level : kHolders) {
        Using u(st_->upsert_share);
        const Holder h = holder(level, from);
        st_->upsert_share.blob(1, h)
            .integer(2, -static_cast<std::int64_t>(bytes))
            .integer(3, -static_cast<std::int64_t>(rooms))
            .step();
    }
}

Put Store::add_room(const RoomId& id, const ByteArray<32>& output_key, ByteView frame, const Address& maker,
                    std::uint64_t now) {
    const auto read = read_stored_room(id, output_key, frame, maker);
    if (!read) return Put::Failed;
    Statements& s = *st_;
    if (!begin()) return Put::Failed;
    const auto fail = [&](std::string_view what) {
        log_error(db_, what);
        rollback();
        return Put::Failed;
    };
    {
        Using u(s.raise_room);
        if (s.raise_room.blob(1, id).integer(2, read->position).blob(3, frame).step() != SQLITE_DONE) {
            return fail("move a room up");
        }
    }
    bool known = sqlite3_changes(db_) > 0;
    if (!known) {
        Using u(s.room);
        known = s.room.blob(1, id).step() == SQLITE_ROW;
    }
    if (!known) {
        if (const Put p = book(maker, kStoredRoomCost, 1); p != Put::Done) {
            rollback();
            return p;
        }
        Using u(s.insert_room);
        if (s.insert_room.blob(1, id)
                .blob(2, output_key)
                .integer(3, read->position)
                .blob(4, frame)
                .blob(5, maker)
                .step() != SQLITE_DONE) {
            return fail("keep a room");
        }
        Using g(s.insert_group);
        if (s.insert_group.blob(1, output_key).integer(2, static_cast<std::int64_t>(now)).step() != SQLITE_DONE) {
            return fail("keep a group");
        }
    }
    if (!commit()) return Put::Failed;
    if (!known) {
        ++rooms_;
        bytes_ += kStoredRoomCost;
    }
    return Put::Done;
}

Put Store::add_registration(const RoomId& room, const Key33& relay_key, ByteView frame, const Address& by) {
    if (registered(room, relay_key)) return Put::Done;
    Statements& s = *st_;
    if (!begin()) return Put::Failed;
    if (const Put p = book(by, kStoredRegistrationCost, 0); p != Put::Done) {
        rollback();
        return p;
    }
    {
        Using u(s.insert_registration);
        if (s.insert_registration.blob(1, room).blob(2, relay_key).blob(3, frame).blob(4, by).step() !=
            SQLITE_DONE) {
            log_error(db_, "keep a registration");
            rollback();
            return Put::Failed;
        }
    }
    if (!commit()) return Put::Failed;
    bytes_ += kStoredRegistrationCost;
    return Put::Done;
}

bool Store::registered(const RoomId& room, const Key33& relay_key) {
    Using u(st_->registered);
    return st_->registered.blob(1, room).blob(2, relay_key).step() == SQLITE_ROW;
}

void Store::used(const std::vector<std::pair<ByteArray<32>, std::uint64_t>>& groups) {
    if (groups.empty() || !begin()) return;
    for (const auto& [key, when] : groups) {
        Using u(st_->touch);
        if (st_->touch.blob(1, key).integer(2, static_cast<std::int64_t>(when)).step() != SQLITE_DONE) {
            log_error(db_, "note a group's use");
            rollback();
            return;
        }
    }
    commit();
}

std::vector<ByteArray<32>> Store::unused_since(std::uint64_t time, std::size_t max) {
    std::vector<ByteArray<32>> out;
    Using u(st_->unused);
    st_->unused.integer(1, static_cast<std::int64_t>(std::min<std::uint64_t>(time, INT64_MAX)))
        .integer(2, static_cast<std::int64_t>(max));
    while (st_->unused.step() == SQLITE_ROW) {
        crypto::ByteReader r(st_->unused.column_blob(0));
        if (auto key = r.array<32>(); key && r.at_end()) out.push_back(*key);
    }
    return out;
}

std::vector<RoomId> Store::forget_group(const ByteArray<32>& output_key) {
    Statements& s = *st_;
    std::vector<RoomId> ids;
    std::vector<Address> makers, registrants;
    if (!begin()) return {};
    {
        Using u(s.group_rooms);
        s.group_rooms.blob(1, output_key);
        while (s.group_rooms.step() == SQLITE_ROW) {
            crypto::ByteReader id_r(s.group_rooms.column_blob(0)), maker_r(s.group_rooms.column_blob(1));
            auto id = id_r.array<16>();
            auto maker = maker_r.array<16>();
            if (!id || !maker) continue;
            ids.push_back(*id);
            makers.push_back(*maker);
        }
    }
    for (const RoomId& id : ids) {
        Using u(s.room_registrations);
        s.room_registrations.blob(1, id);
        while (s.room_registrations.step() == SQLITE_ROW) {
            crypto::ByteReader r(s.room_registrations.column_blob(0));
            if (auto by = r.array<16>()) registrants.push_back(*by);
        }
    }
    bool ok = true;
    for (const RoomId& id : ids) {
        Using u(s.delete_registrations);
        ok = ok && s.delete_registrations.blob(1, id).step() == SQLITE_DONE;
    }
    {
        Using u(s.delete_rooms);
        ok = ok && s.delete_rooms.blob(1, output_key).step() == SQLITE_DONE;
    }
    {
        Using u(s.delete_group);
        ok = ok && s.delete_group.blob(1, output_key).step() == SQLITE_DONE;
    }
    for (const Address& a : makers) unbook(a, kStoredRoomCost, 1);
    for (const Address& a : registrants) unbook(a, kStoredRegistrationCost, 0);
    if (!ok) {
        log_error(db_, "forget a group");
        rollback();
        return {};
    }
    if (!commit()) return {};
    rooms_ -= std::min(rooms_, makers.size());
    bytes_ -= std::min(bytes_, makers.size() * kStoredRoomCost + registrants.size() * kStoredRegistrationCost);
    return ids;
}

std::size_t Store::groups() {
    Using u(st_->count_groups);
    return st_->count_groups.step() == SQLITE_ROW ? static_cast<std::size_t>(st_->count_groups.column_integer(0))
                                                   : 0;
}

std::size_t Store::rooms_from(const Address& maker) {
    Using u(st_->share);
    const Holder h = holder(0, maker);
    return st_->share.blob(1, h).step() == SQLITE_ROW ? static_cast<std::size_t>(st_->share.column_integer(1)) : 0;
}

std::size_t Store::bytes_from(const Address& from) {
    Using u(st_->share);
    const Holder h = holder(0, from);
    return st_->share.blob(1, h).step() == SQLITE_ROW ? static_cast<std::size_t>(st_->share.column_integer(0)) : 0;
}

}  // namespace relvo_relay
