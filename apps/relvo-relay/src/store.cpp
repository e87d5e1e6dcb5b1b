#include "relvo_relay/store.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

using Holder = Store::Holder;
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

// A store whose every write fails would otherwise write a line for each
// query: one line at most every ten seconds, saying how many it stood for.
constexpr auto kLogEvery = std::chrono::seconds(10);

void log_error(sqlite3* db, std::string_view what) {
    static std::mutex mu;
    static std::chrono::steady_clock::time_point last{};
    static std::size_t unsaid = 0;
    const std::string message = sqlite3_errmsg(db);
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < kLogEvery) {
        ++unsaid;
        return;
    }
    last = now;
    std::cerr << "relvo-relay: the store couldn't " << what << ": " << message;
    if (unsaid > 0) std::cerr << " (and " << unsaid << " more failures since the last line)";
    std::cerr << std::endl;
    unsaid = 0;
}

thread_local std::uint64_t writes_begun = 0;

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

Store::Store(sqlite3* reader, sqlite3* writer, int lock_fd, const Limits& limits)
    : rd_(reader),
      wr_(writer),
      lock_fd_(lock_fd),
      limits_(limits),
      rst_(std::make_unique<Statements>()),
      wst_(std::make_unique<Statements>()) {}

Store::~Store() {
    rst_.reset();
    wst_.reset();
    if (wr_ != rd_) sqlite3_close_v2(wr_);
    sqlite3_close_v2(rd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

std::string error_of(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs a one-column query; its rows' text, or none when a step failed.
std::optional<std::vector<std::string>> rows_of(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::nullopt;
    std::vector<std::string> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
}

// Each connection's page cache, bounded so that both together take at most
// a quarter of the rooms' share of the memory budget, where they are
// counted (see Hub).
std::size_t page_cache_of(const Limits& limits) { return std::min(Store::kPageCache, limits.room_memory / 8); }

// The settings, the schema and its version, after a quick check of the
// whole file; the error's text, or nothing.
std::expected<void, std::string> set_up(sqlite3* db, bool on_disk, const Limits& limits) {
    sqlite3_extended_result_codes(db, 1);
    if (on_disk) {
        const std::string cache = "PRAGMA cache_size=-" + std::to_string(page_cache_of(limits) / 1024);
        if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
            !exec(db, cache.c_str())) {
            return std::unexpected(error_of(db, "can't be used"));
        }
        // A damaged page would otherwise be found only by the query that
        // reads it, long after the start.
        const auto check = rows_of(db, "PRAGMA quick_check");
        if (!check && (sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            return std::unexpected(std::string("is damaged (quick_check: ") + sqlite3_errmsg(db) + ")");
        }
        if (!check) return std::unexpected(error_of(db, "can't be read"));
        if (check->size() != 1 || check->front() != "ok") {
            std::string first = check->empty() ? std::string("no answer") : check->front();
            return std::unexpected("is damaged (quick_check: " + first +
                                   (check->size() > 1 ? " and " + std::to_string(check->size() - 1) + " more" : "") +
                                   ")");
        }
    }
    if (!exec(db, "BEGIN EXCLUSIVE")) return std::unexpected(error_of(db, "can't be used"));
    const auto version_rows = rows_of(db, "PRAGMA user_version");
    int version = -1;
    if (version_rows && version_rows->size() == 1) version = std::atoi(version_rows->front().c_str());
    if (version < 0) {
        const std::string e = error_of(db, "can't be read");
        exec(db, "ROLLBACK");
        return std::unexpected(e);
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

std::string errno_text() { return std::strerror(errno); }

// The store's folder, made 0700 when the relay makes it; one that exists
// must be a folder (not a symlink to one), the relay user's and closed to
// everyone else, since what it holds decides who gets into which room.
std::expected<void, std::string> check_folder(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        if (!ec && ::mkdir(folder.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
        if (ec) return std::unexpected("couldn't make the store's folder " + folder.string() + ": " + ec.message());
        if (::lstat(folder.c_str(), &st) != 0) {
            return std::unexpected("couldn't look at the store's folder " + folder.string() + ": " + errno_text());
        }
    }
    const std::string named = "the store's folder " + folder.string();
    if (S_ISLNK(st.st_mode)) return std::unexpected(named + " is a symlink; name the folder itself");
    if (!S_ISDIR(st.st_mode)) return std::unexpected(named + " isn't a folder");
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(named + " belongs to user " + std::to_string(st.st_uid) + ", not to the relay's user " +
                               std::to_string(::geteuid()));
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::unexpected(named + " is open to others (mode " + mode + "); it must be 0700");
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& folder,
                                                               const Limits& limits) {
    if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
    const std::string file = (folder / kStoreFile).string();
    const std::string where = "the store " + file + " ";
    // The file is made here, 0600, and never through a symlink; its lock
    // is held for as long as the relay runs (SQLite's own locks are on
    // other bytes of it, and go with each transaction).
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(where + "can't be opened: " + errno_text());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return std::unexpected(where + "isn't a file of the relay's user that it can keep to itself");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string e = errno == EWOULDBLOCK ? "is locked by another relay" : "can't be locked: " + errno_text();
        ::close(fd);
        return std::unexpected(where + e);
    }
    sqlite3* connections[2] = {nullptr, nullptr};
    for (sqlite3*& db : connections) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
            for (sqlite3* c : connections) sqlite3_close_v2(c);
            ::close(fd);
            return std::unexpected(where + "can't be opened: " + e);
        }
    }
    std::unique_ptr<Store> store(new Store(connections[0], connections[1], fd, limits));
    if (auto ok = set_up(store->wr_, true, limits); !ok) return std::unexpected(where + ok.error());
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(page_cache_of(limits) / 1024);
    if (!exec(store->rd_, cache.c_str()) || !exec(store->rd_, "PRAGMA query_only=1")) {
        return std::unexpected(where + error_of(store->rd_, "can't be used"));
    }
    if (auto ok = store->prepare(); !ok) return std::unexpected(where + ok.error());
    store->page_cache_ = 2 * page_cache_of(limits);
    return store;
}

std::expected<std::unique_ptr<Store>, std::string> Store::in_memory(const Limits& limits) {
    sqlite3* db = nullptr;
    // One connection for the hub and the writer (serialized: a server's
    // writer may commit while the hub reads).
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return std::unexpected("the store in memory can't be made: " + e);
    }
    std::unique_ptr<Store> store(new Store(db, db, -1, limits));
    if (auto ok = set_up(db, false, limits); !ok) return std::unexpected("the store in memory " + ok.error());
    if (auto ok = store->prepare(); !ok) return std::unexpected("the store in memory " + ok.error());
    return store;
}

std::expected<void, std::string> Store::prepare() {
    const std::pair<Statement Statements::*, const char*> all[] = {
        {&Statements::begin, "BEGIN IMMEDIATE"},
        {&Statements::commit, "COMMIT"},
        {&Statements::rollback, "ROLLBACK"},
        {&Statements::room, "SELECT id, output_key, frame, maker FROM rooms WHERE id = ?1"},
        {&Statements::live, "SELECT id FROM rooms WHERE output_key = ?1 ORDER BY position DESC LIMIT 1"},
        {&Statements::registration_count, "SELECT count(*) FROM registrations WHERE room = ?1"},
        {&Statements::registered, "SELECT 1 FROM registrations WHERE room = ?1 AND relay_key = ?2"},
        {&Statements::insert_group, "INSERT OR IGNORE INTO groups(output_key, last_used) VALUES(?1, ?2)"},
        {&Statements::insert_room,
         "INSERT INTO rooms(id, output_key, position, frame, maker) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&Statements::raise_room, "UPDATE rooms SET position = ?2, frame = ?3 WHERE id = ?1 AND position < ?2"},
        {&Statements::insert_registration,
         "INSERT INTO registrations(room, relay_key, frame, by) VALUES(?1, ?2, ?3, ?4)"},
        {&Statements::share, "SELECT bytes, rooms FROM shares WHERE holder = ?1"},
        {&Statements::upsert_share,
         "INSERT INTO shares(holder, bytes, rooms) VALUES(?1, ?2, ?3) ON CONFLICT(holder) DO UPDATE SET "
         "bytes = bytes + ?2, rooms = rooms + ?3"},
        {&Statements::touch, "UPDATE groups SET last_used = max(last_used, ?2) WHERE output_key = ?1"},
        {&Statements::unused, "SELECT output_key FROM groups WHERE last_used <= ?1 ORDER BY last_used LIMIT ?2"},
        {&Statements::group_rooms, "SELECT id, maker FROM rooms WHERE output_key = ?1"},
        {&Statements::room_registrations, "SELECT by FROM registrations WHERE room = ?1"},
        {&Statements::delete_registrations, "DELETE FROM registrations WHERE room = ?1"},
        {&Statements::delete_rooms, "DELETE FROM rooms WHERE output_key = ?1"},
        {&Statements::delete_group, "DELETE FROM groups WHERE output_key = ?1"},
        {&Statements::count_groups, "SELECT count(*) FROM groups"},
    };
    for (auto [st, db] : {std::pair{rst_.get(), rd_}, std::pair{wst_.get(), wr_}}) {
        for (const auto& [statement, sql] : all) {
            if (!((*st).*statement).prepare(db, sql)) return std::unexpected(error_of(db, "can't be used"));
        }
    }
    // What is booked in all.
    const Share* total = share(holder(kTotal, {}));
    if (!total) return std::unexpected(error_of(rd_, "can't be read"));
    bytes_ = static_cast<std::size_t>(std::max<std::int64_t>(0, total->bytes));
    rooms_ = static_cast<std::size_t>(std::max<std::int64_t>(0, total->rooms));
    return {};
}

std::uint64_t Store::writes_here() noexcept { return writes_begun; }

Store::Share* Store::share(const Holder& h) {
    if (auto it = shares_.find(h); it != shares_.end()) return &it->second;
    Statement& q = rst_->share;
    Using u(q);
    Share got;
    const int rc = q.blob(1, h).step();
    if (rc == SQLITE_ROW) {
        got.bytes = q.column_integer(0);
        got.rooms = q.column_integer(1);
    } else if (rc != SQLITE_DONE) {
        log_error(rd_, "read a share");
        return nullptr;
    }
    return &shares_.emplace(h, got).first->second;
}

void Store::apply(const Write::Booking& b, int sign, int queued) {
    for (std::uint8_t level : kHolders) {
        auto it = shares_.find(holder(level, b.from));
        if (it == shares_.end()) continue;  // loaded when booked, kept while queued
        it->second.bytes += sign * b.bytes;
        it->second.rooms += sign * b.rooms;
        it->second.queued = static_cast<std::size_t>(static_cast<std::int64_t>(it->second.queued) + queued);
    }
    const auto moved = [sign](std::size_t total, std::int64_t delta) {
        const std::int64_t d = sign * delta;
        return d < 0 ? total - std::min(total, static_cast<std::size_t>(-d)) : total + static_cast<std::size_t>(d);
    };
    bytes_ = moved(bytes_, b.bytes);
    rooms_ = moved(rooms_, b.rooms);
}

// Shares are read once and then kept in memory while a write changes them;
// those that none does are let go once there are many.
void Store::forget_clean_shares() {
    constexpr std::size_t kSharesKept = 4096;
    if (shares_.size() <= kSharesKept) return;
    const Holder total = holder(kTotal, {});
    std::erase_if(shares_, [&](const auto& s) { return s.second.queued == 0 && s.first != total; });
}

// Whether `bytes` and `rooms` more fit every share of the address and the
// budget; booked in memory if they do, and as a booking of the write.
Put Store::book(const Address& from, std::size_t bytes, std::size_t rooms, Write& w) {
    std::array<Share*, kHolders.size()> shares{};
    for (std::size_t i = 0; i < kHolders.size(); ++i) {
        shares[i] = share(holder(kHolders[i], from));
        if (!shares[i]) return Put::Failed;
    }
    const auto held = [](std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); };
    if (rooms > 0 && held(shares[0]->rooms) + rooms > limits_.rooms_per_address) return Put::RoomsFromAddress;
    if (rooms_ + rooms > limits_.rooms) return Put::RoomsInAll;
    for (std::uint8_t level = 0; level < kNetworkLevels; ++level) {
        const std::size_t cap = network_share(limits_.store_per_address, level);
        if (bytes > cap - std::min(cap, held(shares[level]->bytes))) return Put::Address;
    }
    if (bytes > limits_.store - std::min(limits_.store, bytes_)) return Put::All;
    const Write::Booking b{from, static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(rooms)};
    apply(b, 1, 1);
    w.bookings.push_back(b);
    return Put::Done;
}

std::uint64_t Store::queue(Write w) {
    w.ticket = ++tickets_;
    queue_.push_back(std::move(w));
    return tickets_;
}

std::size_t Store::stored_registrations(const RoomId& id) {
    Statement& q = rst_->registration_count;
    Using u(q);
    const int rc = q.blob(1, id).step();
    if (rc != SQLITE_ROW) {
        log_error(rd_, "count a room's registrations");
        // Taken as full: no key is answered kept on a count not read.
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::size_t>(q.column_integer(0));
}

std::optional<StoredRoom> Store::room(const RoomId& id) {
    std::optional<StoredRoom> out;
    {
        Statement& q = rst_->room;
        Using u(q);
        const int rc = q.blob(1, id).step();
        if (rc == SQLITE_ROW) {
            out = read_stored_room(q.column_blob(0), q.column_blob(1), q.column_blob(2), q.column_blob(3));
            if (!out || out->id != id) {
                std::cerr << "relvo-relay: the store holds a room " << frames::room_id_hex(id)
                          << " that doesn't read back; it is taken as unknown" << std::endl;
                out.reset();
            } else if (forgetting_.contains(out->output_key)) {
                out.reset();
            }
        } else if (rc != SQLITE_DONE) {
            log_error(rd_, "read a room");
        }
    }
    if (out) out->registrations = stored_registrations(id);
    if (auto q = queued_rooms_.find(id); q != queued_rooms_.end() && (!out || q->second.room.position > out->position)) {
        const std::size_t registrations = out ? out->registrations : 0;
        out = q->second.room;
        out->registrations = registrations;
    }
    // Registrations queued and not yet stored count too (a commit may have
    // stored some of them since).
    if (auto q = queued_registrations_.find(id); out && q != queued_registrations_.end()) {
        for (const auto& [key, ticket] : q->second) {
            Statement& r = rst_->registered;
            Using u(r);
            if (r.blob(1, id).blob(2, key).step() != SQLITE_ROW) ++out->registrations;
        }
    }
    return out;
}

std::optional<RoomId> Store::live_room(const ByteArray<32>& output_key) {
    if (forgetting_.contains(output_key)) return std::nullopt;
    std::optional<RoomId> live;
    std::uint32_t position = 0;
    {
        Statement& q = rst_->live;
        Using u(q);
        const int rc = q.blob(1, output_key).step();
        if (rc == SQLITE_ROW) {
            crypto::ByteReader r(q.column_blob(0));
            if (auto id = r.array<16>(); id && r.at_end()) live = *id;
        } else if (rc != SQLITE_DONE) {
            log_error(rd_, "read a group's live room");
        }
    }
    if (live) {
        if (auto stored = room(*live)) position = stored->position;
    }
    if (queued_groups_.contains(output_key)) {
        for (const auto& [id, q] : queued_rooms_) {
            if (q.room.output_key == output_key && (!live || q.room.position > position)) {
                live = id;
                position = q.room.position;
            }
        }
    }
    return live;
}

bool Store::registered(const RoomId& room, const Key33& relay_key) {
    if (auto q = queued_registrations_.find(room); q != queued_registrations_.end() && q->second.contains(relay_key)) {
        return true;
    }
    Statement& q = rst_->registered;
    Using u(q);
    const int rc = q.blob(1, room).blob(2, relay_key).step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) log_error(rd_, "read a registration");
    return rc == SQLITE_ROW;
}

Planned Store::add_room(const RoomId& id, const ByteArray<32>& output_key, ByteView frame, const Address& maker,
                        std::uint64_t now) {
    const auto read = read_stored_room(id, output_key, frame, maker);
    if (!read || forgetting_.contains(output_key)) return {Put::Failed};
    if (queue_.size() + in_flight_ >= kMostQueued) {
        std::cerr << "relvo-relay: the store is " << kMostQueued << " writes behind" << std::endl;
        return {Put::Failed};
    }
    Write w;
    w.room = id;
    w.output_key = output_key;
    w.frame.assign(frame.begin(), frame.end());
    w.position = read->position;
    const auto known = room(id);
    StoredRoom now_known = *read;
    if (known) {
        if (known->position >= read->position) {
            // Known so far only by a write still queued: the answer waits
            // for that write.
            auto q = queued_rooms_.find(id);
            return {Put::Done, q != queued_rooms_.end() && q->second.room.position >= read->position ? q->second.ticket : 0};
        }
        w.kind = Write::Kind::Raise;
        now_known = *known;
        now_known.position = read->position;
    } else {
        w.kind = Write::Kind::Room;
        w.time = now;
        if (const Put p = book(maker, kStoredRoomCost, 1, w); p != Put::Done) return {p};
    }
    const std::uint64_t ticket = queue(std::move(w));
    QueuedRoom& q = queued_rooms_[id];
    q.room = now_known;
    q.ticket = ticket;
    ++q.writes;
    ++queued_groups_[output_key];
    return {Put::Done, ticket, true};
}

Planned Store::add_registration(const RoomId& room, const Key33& relay_key, ByteView frame, const Address& by) {
    if (auto q = queued_registrations_.find(room); q != queued_registrations_.end()) {
        if (auto k = q->second.find(relay_key); k != q->second.end()) return {Put::Done, k->second};
    }
    if (registered(room, relay_key)) return {Put::Done};
    if (queue_.size() + in_flight_ >= kMostQueued) return {Put::Failed};
    const auto known = this->room(room);
    if (!known) return {Put::Failed};
    Write w;
    w.kind = Write::Kind::Registration;
    w.room = room;
    w.output_key = known->output_key;
    w.relay_key = relay_key;
    w.frame.assign(frame.begin(), frame.end());
    if (const Put p = book(by, kStoredRegistrationCost, 0, w); p != Put::Done) return {p};
    const std::uint64_t ticket = queue(std::move(w));
    queued_registrations_[room].emplace(relay_key, ticket);
    ++queued_groups_[known->output_key];
    return {Put::Done, ticket, true};
}

void Store::used(std::vector<std::pair<ByteArray<32>, std::uint64_t>> groups) {
    if (groups.empty()) return;
    Write w;
    w.kind = Write::Kind::Used;
    w.uses = std::move(groups);
    // Until noted, a group's use shows nowhere: it is not taken as unused.
    for (const auto& [key, when] : w.uses) ++queued_groups_[key];
    queue(std::move(w));
}

std::vector<ByteArray<32>> Store::unused_since(std::uint64_t time, std::size_t max) {
    std::vector<ByteArray<32>> out;
    Statement& q = rst_->unused;
    Using u(q);
    const std::size_t skipped = forgetting_.size() + queued_groups_.size();
    q.integer(1, static_cast<std::int64_t>(std::min<std::uint64_t>(time, INT64_MAX)))
        .integer(2, static_cast<std::int64_t>(std::min<std::size_t>(max + skipped, INT64_MAX)));
    int rc = SQLITE_ROW;
    while (out.size() < max && (rc = q.step()) == SQLITE_ROW) {
        crypto::ByteReader r(q.column_blob(0));
        auto key = r.array<32>();
        if (!key || !r.at_end() || forgetting_.contains(*key) || queued_groups_.contains(*key)) continue;
        out.push_back(*key);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) log_error(rd_, "read the unused groups");
    return out;
}

std::vector<RoomId> Store::forget_group(const ByteArray<32>& output_key) {
    if (forgetting_.contains(output_key) || queued_groups_.contains(output_key)) return {};
    Statements& s = *rst_;
    Write w;
    w.kind = Write::Kind::Forget;
    w.output_key = output_key;
    std::vector<Address> makers, registrants;
    bool ok = true;
    {
        Using u(s.group_rooms);
        s.group_rooms.blob(1, output_key);
        int rc = SQLITE_ROW;
        while ((rc = s.group_rooms.step()) == SQLITE_ROW) {
            crypto::ByteReader id_r(s.group_rooms.column_blob(0)), maker_r(s.group_rooms.column_blob(1));
            auto id = id_r.array<16>();
            auto maker = maker_r.array<16>();
            if (!id || !maker || !id_r.at_end() || !maker_r.at_end()) {
                ok = false;
                break;
            }
            w.rooms.push_back(*id);
            makers.push_back(*maker);
        }
        ok = ok && rc == SQLITE_DONE;
    }
    for (const RoomId& id : w.rooms) {
        if (!ok) break;
        Using u(s.room_registrations);
        s.room_registrations.blob(1, id);
        int rc = SQLITE_ROW;
        while ((rc = s.room_registrations.step()) == SQLITE_ROW) {
            crypto::ByteReader r(s.room_registrations.column_blob(0));
            auto by = r.array<16>();
            if (!by || !r.at_end()) {
                ok = false;
                break;
            }
            registrants.push_back(*by);
        }
        ok = ok && rc == SQLITE_DONE;
    }
    // What can't be read whole stays, as it is: its bookings must go with it.
    if (!ok) {
        log_error(rd_, "read a group to forget");
        return {};
    }
    for (const Address& a : makers) w.bookings.push_back({a, -static_cast<std::int64_t>(kStoredRoomCost), -1});
    for (const Address& a : registrants) w.bookings.push_back({a, -static_cast<std::int64_t>(kStoredRegistrationCost), 0});
    for (const Write::Booking& b : w.bookings) {
        for (std::uint8_t level : kHolders) share(holder(level, b.from));
        apply(b, 1, 1);
    }
    forgetting_.insert(output_key);
    std::vector<RoomId> ids = w.rooms;
    queue(std::move(w));
    return ids;
}

std::vector<Write> Store::take() {
    std::vector<Write> out = std::move(queue_);
    queue_.clear();
    in_flight_ += out.size();
    return out;
}

namespace {

// Whether the statement stepped to its end.
bool done(Statement& s) { return s.step() == SQLITE_DONE; }

}  // namespace

bool Store::commit(const std::vector<Write>& writes) {
    if (writes.empty()) return true;
    ++writes_begun;
    Statements& s = *wst_;
    {
        Using u(s.begin);
        if (!done(s.begin)) {
            log_error(wr_, "begin a change");
            return false;
        }
    }
    // Of a room's raises in one commit, the last (the highest) stands.
    std::map<RoomId, std::size_t> last_raise;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].kind == Write::Kind::Raise) last_raise[writes[i].room] = i;
    }
    const auto book = [&](const Write::Booking& b) {
        for (std::uint8_t level : kHolders) {
            Using u(s.upsert_share);
            const Holder h = holder(level, b.from);
            if (!done(s.upsert_share.blob(1, h).integer(2, b.bytes).integer(3, b.rooms))) return false;
        }
        return true;
    };
    const auto write = [&](std::size_t i) {
        const Write& w = writes[i];
        switch (w.kind) {
            case Write::Kind::Room: {
                Using r(s.insert_room), g(s.insert_group);
                if (!done(s.insert_room.blob(1, w.room).blob(2, w.output_key).integer(3, w.position).blob(4, w.frame)
                              .blob(5, w.bookings.at(0).from)) ||
                    !done(s.insert_group.blob(1, w.output_key).integer(2, static_cast<std::int64_t>(w.time)))) {
                    return false;
                }
                break;
            }
            case Write::Kind::Raise: {
                if (last_raise.at(w.room) != i) return true;
                Using r(s.raise_room);
                if (!done(s.raise_room.blob(1, w.room).integer(2, w.position).blob(3, w.frame))) return false;
                break;
            }
            case Write::Kind::Registration: {
                Using r(s.insert_registration);
                if (!done(s.insert_registration.blob(1, w.room).blob(2, w.relay_key).blob(3, w.frame)
                              .blob(4, w.bookings.at(0).from))) {
                    return false;
                }
                break;
            }
            case Write::Kind::Forget: {
                for (const RoomId& id : w.rooms) {
                    Using r(s.delete_registrations);
                    if (!done(s.delete_registrations.blob(1, id))) return false;
                }
                Using r(s.delete_rooms), g(s.delete_group);
                if (!done(s.delete_rooms.blob(1, w.output_key)) || !done(s.delete_group.blob(1, w.output_key))) {
                    return false;
                }
                break;
            }
            case Write::Kind::Used: {
                for (const auto& [key, when] : w.uses) {
                    Using r(s.touch);
                    if (!done(s.touch.blob(1, key).integer(2, static_cast<std::int64_t>(std::min<std::uint64_t>(when, INT64_MAX))))) {
                        return false;
                    }
                }
                break;
            }
        }
        return std::ranges::all_of(w.bookings, book);
    };
    bool ok = true;
    for (std::size_t i = 0; i < writes.size() && ok; ++i) ok = write(i);
    if (ok) {
        Using u(s.commit);
        if (done(s.commit)) return true;
        log_error(wr_, "write a change");
    } else {
        log_error(wr_, "keep a change");
    }
    // A transaction that failed is gone or must go: one left open would take
    // every later change into it, so a rollback that fails ends the relay.
    if (sqlite3_get_autocommit(wr_) == 0) {
        Using u(s.rollback);
        if (!done(s.rollback) && sqlite3_get_autocommit(wr_) == 0) {
            std::cerr << "relvo-relay: the store couldn't take back a failed change, so it stops: "
                      << sqlite3_errmsg(wr_) << std::endl;
            std::_Exit(70);
        }
    }
    return false;
}

void Store::written(const std::vector<Write>& writes, bool held) {
    in_flight_ -= std::min(in_flight_, writes.size());
    const auto done_with_group = [&](const ByteArray<32>& key) {
        if (auto g = queued_groups_.find(key); g != queued_groups_.end() && --g->second == 0) queued_groups_.erase(g);
    };
    for (const Write& w : writes) {
        // What didn't hold is taken back out of memory.
        for (const Write::Booking& b : w.bookings) apply(b, held ? 0 : -1, -1);
        switch (w.kind) {
            case Write::Kind::Room:
            case Write::Kind::Raise:
                if (auto q = queued_rooms_.find(w.room); q != queued_rooms_.end() && --q->second.writes == 0) {
                    queued_rooms_.erase(q);
                }
                done_with_group(w.output_key);
                break;
            case Write::Kind::Registration:
                if (auto q = queued_registrations_.find(w.room); q != queued_registrations_.end()) {
                    q->second.erase(w.relay_key);
                    if (q->second.empty()) queued_registrations_.erase(q);
                }
                done_with_group(w.output_key);
                break;
            case Write::Kind::Forget:
                forgetting_.erase(w.output_key);
                break;
            case Write::Kind::Used:
                for (const auto& [key, when] : w.uses) done_with_group(key);
                break;
        }
    }
    forget_clean_shares();
}

std::size_t Store::groups() {
    Using u(rst_->count_groups);
    return rst_->count_groups.step() == SQLITE_ROW ? static_cast<std::size_t>(rst_->count_groups.column_integer(0))
                                                    : 0;
}

std::size_t Store::rooms_from(const Address& maker) {
    const Share* s = share(holder(0, maker));
    return s ? static_cast<std::size_t>(std::max<std::int64_t>(0, s->rooms)) : 0;
}

std::size_t Store::bytes_from(const Address& from) {
    const Share* s = share(holder(0, from));
    return s ? static_cast<std::size_t>(std::max<std::int64_t>(0, s->bytes)) : 0;
}

}  // namespace relvo_relay
