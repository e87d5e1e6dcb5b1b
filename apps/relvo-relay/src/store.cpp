#include "relvo_relay/store.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iostream>
#include <limits>
#include <thread>

#include "crypto/cursor.hpp"

namespace relvo_relay {

using crypto::ByteArray;
using crypto::ByteView;
using frames::Key33;
using frames::RoomId;

namespace {

constexpr int kVersion = 2;

// A registration names a room the database holds. The shares are counted
// from the rows at start.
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
  room BLOB NOT NULL REFERENCES rooms(id),
  relay_key BLOB NOT NULL,
  frame BLOB NOT NULL,
  by BLOB NOT NULL,
  PRIMARY KEY(room, relay_key)) WITHOUT ROWID;
)";

// A store of the first version: its registrations are kept under the
// reference to their room, but for those of rooms it doesn't hold (left
// by a commit that failed), which go with their bookings; the table of
// shares goes too.
constexpr const char* kFromVersion1 = R"(
CREATE TABLE registrations_2(
  room BLOB NOT NULL REFERENCES rooms(id),
  relay_key BLOB NOT NULL,
  frame BLOB NOT NULL,
  by BLOB NOT NULL,
  PRIMARY KEY(room, relay_key)) WITHOUT ROWID;
INSERT INTO registrations_2(room, relay_key, frame, by)
  SELECT room, relay_key, frame, by FROM registrations WHERE room IN (SELECT id FROM rooms);
DROP TABLE registrations;
ALTER TABLE registrations_2 RENAME TO registrations;
DROP TABLE IF EXISTS shares;
)";

using Holder = Store::Holder;
constexpr std::uint8_t kTotal = 0xFF;
static_assert(kIndexedRoomCost + kIndexedGroupCost + kNetworkLevels * kIndexedShareCost <= kRoomCost);
// Every share a booking is on: the address's, its networks' and the total.
constexpr std::array<std::uint8_t, kNetworkLevels + 1> kHolders = {0, 1, 2, kTotal};

Holder holder(std::uint8_t level, const Address& a) {
    if (level != kTotal) return network_key(a, level);
    Holder h{};
    h[0] = kTotal;
    return h;
}

// A line that clients can make the relay say again and again (a store
// whose every write fails, a queue that stays full): said at most once
// every ten seconds, with how many times it stood for.
constexpr auto kLogEvery = std::chrono::seconds(10);

class Limited {
public:
    void say(const std::string& line) {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (said_ && now - last_ < kLogEvery) {
            ++unsaid_;
            return;
        }
        said_ = true;
        last_ = now;
        std::cerr << line;
        if (unsaid_ > 0) std::cerr << " (and " << unsaid_ << " more times since the last line)";
        std::cerr << std::endl;
        unsaid_ = 0;
    }

private:
    std::mutex mu_;
    bool said_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::size_t unsaid_ = 0;
};

void log_error(sqlite3* db, std::string_view what) {
    static Limited errors;
    errors.say("relvo-relay: the store couldn't " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// The calling thread is in the hub (depth of Store::InHub scopes), and the
// uses of the database made there.
thread_local int in_hub = 0;
std::atomic<std::uint64_t> uses_in_hub{0};
std::atomic<bool> strict_in_hub{false};

void not_in_hub() {
    if (in_hub == 0) return;
    uses_in_hub.fetch_add(1, std::memory_order_relaxed);
    if (strict_in_hub.load(std::memory_order_relaxed)) {
        std::cerr << "relvo-relay: the store's database was used inside the hub" << std::endl;
        std::abort();
    }
    static std::once_flag once;
    std::call_once(once, [] {
        std::cerr << "relvo-relay: the store's database was used inside the hub, which then waits on the disk"
                  << std::endl;
    });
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
    int step() {
        not_in_hub();
        return sqlite3_step(s_);
    }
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
    Statement insert_group, insert_room, raise_room, insert_registration, touch;
    Statement delete_registrations, delete_rooms, delete_group;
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

namespace {

std::string error_of(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

bool exec(sqlite3* db, const char* sql) {
    not_in_hub();
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs a one-column query; its rows' text, or none when a step failed.
std::optional<std::vector<std::string>> rows_of(sqlite3* db, const char* sql) {
    not_in_hub();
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

// The page cache, bounded to a sixteenth of the rooms' share of the memory
// budget, where it is counted with the rest of the store's memory (only
// the writer reads the file: what the relay knows is in memory).
std::size_t page_cache_of(const Limits& limits) { return std::min(Store::kPageCache, limits.room_memory / 16); }
// The share of it the connection that copies the log takes (it reads
// little through its cache); the writer's connection has the rest.
std::size_t copying_cache_of(const Limits& limits) { return std::min<std::size_t>(64u << 10, page_cache_of(limits) / 4); }
bool set_cache(sqlite3* db, std::size_t bytes) {
    const std::string pragma = "PRAGMA cache_size=-" + std::to_string(std::max<std::size_t>(1, bytes / 1024));
    return exec(db, pragma.c_str());
}

// The settings, the schema and its version, after a quick check of the
// whole file; the error's text, or nothing.
std::expected<void, std::string> set_up(sqlite3* db, bool on_disk, const Limits& limits) {
    sqlite3_extended_result_codes(db, 1);
    if (on_disk) {
        if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=FULL") ||
            !set_cache(db, page_cache_of(limits) - copying_cache_of(limits))) {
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
    if (version != 0 && version != 1 && version != kVersion) {
        exec(db, "ROLLBACK");
        return std::unexpected("was written by another version of the relay (" + std::to_string(version) + ")");
    }
    if (version == 1) {
        const auto orphans =
            rows_of(db, "SELECT count(*) FROM registrations WHERE room NOT IN (SELECT id FROM rooms)");
        if (!orphans || orphans->size() != 1 || !exec(db, kFromVersion1)) {
            const std::string e = error_of(db, "can't be brought to this version");
            exec(db, "ROLLBACK");
            return std::unexpected(e);
        }
        if (orphans->front() != "0") {
            std::cerr << "relvo-relay: the store held " << orphans->front()
                      << " registrations of rooms it doesn't hold; they are dropped" << std::endl;
        }
    }
    const std::string set_version = "PRAGMA user_version=" + std::to_string(kVersion);
    if (!exec(db, kSchema) || !exec(db, set_version.c_str()) || !exec(db, "COMMIT")) {
        const std::string e = error_of(db, "can't be used");
        exec(db, "ROLLBACK");
        return std::unexpected(e);
    }
    // Outside a transaction, where SQLite takes it.
    if (!exec(db, "PRAGMA foreign_keys=ON")) return std::unexpected(error_of(db, "can't be used"));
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

// The log's pages are copied into the database file on a thread of their
// own, through a connection of their own. Left to SQLite, the commit after
// which the log passes a thousand pages copies them itself, writing and
// syncing the file before it returns, and the answers waiting on that
// commit, with every write queued behind it, wait tens of milliseconds
// more. A passive copy runs beside the writer's commits without holding
// them up. The log starts over only once a copy has caught up with no
// commit in between, which a steady stream of writes may not allow: past
// kMostPages the writer copies what is left itself, as SQLite would have,
// so that the log stays bounded.
class Store::Checkpointer {
public:
    static constexpr int kPages = 1000;
    static constexpr int kMostPages = 8 * kPages;

    static std::expected<std::unique_ptr<Checkpointer>, std::string> open(const std::string& file,
                                                                         std::size_t cache_bytes) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close_v2(db);
            return std::unexpected("can't be opened for copying its log: " + e);
        }
        // The copy syncs the file before the log may start over.
        if (!exec(db, "PRAGMA synchronous=FULL") || !set_cache(db, cache_bytes)) {
            const std::string e = error_of(db, "can't be opened for copying its log");
            sqlite3_close_v2(db);
            return std::unexpected(e);
        }
        return std::unique_ptr<Checkpointer>(new Checkpointer(db));
    }
    ~Checkpointer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        due_cv_.notify_one();
        thread_.join();
        sqlite3_close_v2(db_);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // SQLite's hook on the writer's connection, after each commit, with the
    // pages in the log.
    static int written(void* self, sqlite3* writer, const char*, int pages) {
        auto& c = *static_cast<Checkpointer*>(self);
        if (pages >= kMostPages) {
            // Busy while the thread is copying: it catches up meanwhile.
            copy(writer);
        } else if (pages >= kPages) {
            {
                std::lock_guard lock(c.mu_);
                if (c.due_) return SQLITE_OK;
                c.due_ = true;
            }
            c.due_cv_.notify_one();
        }
        return SQLITE_OK;
    }

private:
    explicit Checkpointer(sqlite3* db) : db_(db), thread_([this] { run(); }) {}

    // A copy that failed leaves the log whole: the next one tries again.
    static void copy(sqlite3* db) {
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY) return;
        static Limited failing;
        failing.say(std::string("relvo-relay: the store couldn't copy its log into its file: ") + sqlite3_errstr(rc));
    }

    void run() {
        for (;;) {
            {
                std::unique_lock lock(mu_);
                due_cv_.wait(lock, [&] { return due_ || stopping_; });
                if (stopping_) return;
                due_ = false;
            }
            copy(db_);
        }
    }

    sqlite3* db_;
    std::mutex mu_;
    std::condition_variable due_cv_;
    bool due_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Below the checkpointer's class: its unique_ptr is destroyed here.
Store::Store(sqlite3* db, int lock_fd, int folder_fd, const Limits& limits)
    : db_(db), lock_fd_(lock_fd), folder_fd_(folder_fd), limits_(limits), st_(std::make_unique<Statements>()) {}

Store::~Store() {
    if (checkpointer_) {
        sqlite3_wal_hook(db_, nullptr, nullptr);
        checkpointer_.reset();
    }
    st_.reset();
    sqlite3_close_v2(db_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& folder,
                                                               const Limits& limits) {
    if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
    const std::string file = (folder / kStoreFile).string();
    const std::string where = "the store " + file + " ";
    // The folder's lock is held for as long as the relay runs: a file
    // removed from it takes no lock with it. (The file's own lock keeps out
    // a relay that locks only the file.)
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder_fd < 0) return std::unexpected(where + "can't be opened: " + errno_text());
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string e = errno == EWOULDBLOCK ? "is locked by another relay" : "can't be locked: " + errno_text();
        ::close(folder_fd);
        return std::unexpected(where + e);
    }
    // The file is made here, 0600, and never through a symlink; its lock
    // is held for as long as the relay runs (SQLite's own locks are on
    // other bytes of it, and go with each transaction).
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const std::string e = errno_text();
        ::close(folder_fd);
        return std::unexpected(where + "can't be opened: " + e);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        ::close(folder_fd);
        return std::unexpected(where + "isn't a file of the relay's user that it can keep to itself");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string e = errno == EWOULDBLOCK ? "is locked by another relay" : "can't be locked: " + errno_text();
        ::close(fd);
        ::close(folder_fd);
        return std::unexpected(where + e);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        ::close(fd);
        ::close(folder_fd);
        return std::unexpected(where + "can't be opened: " + e);
    }
    std::unique_ptr<Store> store(new Store(db, fd, folder_fd, limits));
    store->file_ = file;
    store->on_disk_ = true;
    store->page_cache_ = page_cache_of(limits);
    if (auto ok = set_up(db, true, limits); !ok) return std::unexpected(where + ok.error());
    if (auto ok = store->prepare(); !ok) return std::unexpected(where + ok.error());
    if (auto ok = store->load(); !ok) return std::unexpected(where + ok.error());
    auto checkpointer = Checkpointer::open(file, copying_cache_of(limits));
    if (!checkpointer) return std::unexpected(where + checkpointer.error());
    store->checkpointer_ = std::move(*checkpointer);
    sqlite3_wal_hook(db, &Checkpointer::written, store->checkpointer_.get());
    // The file and its log as they are now: each commit checks that they
    // are still the ones at the store's path.
    const std::string names[2] = {file, file + "-wal"};
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat now{};
        if (::stat(names[i].c_str(), &now) != 0) return std::unexpected(where + "can't be looked at: " + errno_text());
        store->files_[i] = {now.st_dev, now.st_ino};
    }
    return store;
}

std::expected<std::unique_ptr<Store>, std::string> Store::in_memory(const Limits& limits) {
    sqlite3* db = nullptr;
    // Serialized: a server's writer may commit while the hub runs.
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return std::unexpected("the store in memory can't be made: " + e);
    }
    std::unique_ptr<Store> store(new Store(db, -1, -1, limits));
    if (auto ok = set_up(db, false, limits); !ok) return std::unexpected("the store in memory " + ok.error());
    if (auto ok = store->prepare(); !ok) return std::unexpected("the store in memory " + ok.error());
    if (auto ok = store->load(); !ok) return std::unexpected("the store in memory " + ok.error());
    return store;
}

std::expected<void, std::string> Store::prepare() {
    const std::pair<Statement Statements::*, const char*> all[] = {
        {&Statements::begin, "BEGIN IMMEDIATE"},
        {&Statements::commit, "COMMIT"},
        {&Statements::rollback, "ROLLBACK"},
        {&Statements::insert_group, "INSERT OR IGNORE INTO groups(output_key, last_used) VALUES(?1, ?2)"},
        {&Statements::insert_room,
         "INSERT INTO rooms(id, output_key, position, frame, maker) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {&Statements::raise_room, "UPDATE rooms SET position = ?2, frame = ?3 WHERE id = ?1 AND position < ?2"},
        {&Statements::insert_registration,
         "INSERT INTO registrations(room, relay_key, frame, by) VALUES(?1, ?2, ?3, ?4)"},
        {&Statements::touch, "UPDATE groups SET last_used = max(last_used, ?2) WHERE output_key = ?1"},
        {&Statements::delete_registrations,
         "DELETE FROM registrations WHERE room IN (SELECT id FROM rooms WHERE output_key = ?1)"},
        {&Statements::delete_rooms, "DELETE FROM rooms WHERE output_key = ?1"},
        {&Statements::delete_group, "DELETE FROM groups WHERE output_key = ?1"},
    };
    for (const auto& [statement, sql] : all) {
        if (!((*st_).*statement).prepare(db_, sql)) return std::unexpected(error_of(db_, "can't be used"));
    }
    return {};
}

// Everything the store holds, read into memory: rooms through the frames'
// readers, their groups and registrations, and the shares counted from
// them.
std::expected<void, std::string> Store::load() {
    std::vector<Write::Booking> bookings;
    std::size_t registrations = 0;
    {
        Statement q;
        if (!q.prepare(db_, "SELECT id, output_key, frame, maker FROM rooms")) {
            return std::unexpected(error_of(db_, "can't be read"));
        }
        int rc = SQLITE_ROW;
        while ((rc = q.step()) == SQLITE_ROW) {
            const auto read = read_stored_room(q.column_blob(0), q.column_blob(1), q.column_blob(2), q.column_blob(3));
            if (!read) {
                const ByteView id = q.column_blob(0);
                std::cerr << "relvo-relay: the store holds a room "
                          << (id.size() == 16 ? frames::room_id_hex(*crypto::ByteReader(id).array<16>()) : "")
                          << " that doesn't read back; it is taken as unknown" << std::endl;
                continue;
            }
            Room& r = index_[read->id];
            r = Room{read->output_key, read->room_key, read->position, read->maker, {}};
            index_bytes_ += kIndexedRoomCost;
            auto [g, made] = groups_.try_emplace(read->output_key);
            if (made) index_bytes_ += kIndexedGroupCost;
            g->second.rooms.push_back(read->id);
            if (!g->second.live || read->position > g->second.live_position) {
                g->second.live = read->id;
                g->second.live_position = read->position;
            }
            bookings.push_back({read->maker, static_cast<std::int64_t>(kStoredRoomCost), 1});
        }
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_, "can't be read"));
    }
    {
        Statement q;
        if (!q.prepare(db_, "SELECT output_key, last_used FROM groups")) {
            return std::unexpected(error_of(db_, "can't be read"));
        }
        int rc = SQLITE_ROW;
        while ((rc = q.step()) == SQLITE_ROW) {
            crypto::ByteReader r(q.column_blob(0));
            const auto key = r.array<32>();
            if (!key || !r.at_end()) continue;
            auto [g, made] = groups_.try_emplace(*key);
            if (made) index_bytes_ += kIndexedGroupCost;
            g->second.last_used = static_cast<std::uint64_t>(std::max<std::int64_t>(0, q.column_integer(1)));
            g->second.written_use = g->second.last_used;
        }
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_, "can't be read"));
        for (const auto& [key, g] : groups_) by_use_.emplace(g.last_used, key);
    }
    {
        Statement q;
        if (!q.prepare(db_, "SELECT room, relay_key, by FROM registrations")) {
            return std::unexpected(error_of(db_, "can't be read"));
        }
        int rc = SQLITE_ROW;
        while ((rc = q.step()) == SQLITE_ROW) {
            crypto::ByteReader room_r(q.column_blob(0)), key_r(q.column_blob(1)), by_r(q.column_blob(2));
            const auto room = room_r.array<16>();
            const auto key = key_r.array<33>();
            const auto by = by_r.array<16>();
            if (!room || !key || !by || !room_r.at_end() || !key_r.at_end() || !by_r.at_end()) continue;
            auto it = index_.find(*room);
            if (it == index_.end()) continue;  // its room didn't read back
            it->second.keys.push_back({*key, *by});
            index_bytes_ += kIndexedRegistrationCost;
            bookings.push_back({*by, static_cast<std::int64_t>(kStoredRegistrationCost), 0});
            ++registrations;
        }
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_, "can't be read"));
    }
    for (auto& [id, r] : index_) {
        std::ranges::sort(r.keys, {}, &Registered::key);
        r.keys.shrink_to_fit();
    }
    // The total's record is the store's own, beside what it knows.
    shares_.try_emplace(holder(kTotal, {}));
    for (const Write::Booking& b : bookings) {
        for (std::uint8_t level : kHolders) {
            if (!shares_.contains(holder(level, b.from))) {
                shares_.emplace(holder(level, b.from), Share{});
                index_bytes_ += kIndexedShareCost;
            }
        }
        apply(b, 1, 0);
    }
    if (page_cache_ + index_bytes_ > limits_.room_memory) {
        return std::unexpected("holds " + std::to_string(index_.size()) + " rooms and " +
                               std::to_string(registrations) + " registrations, which take " +
                               std::to_string(page_cache_ + index_bytes_) +
                               " bytes of memory, more than the rooms' share of it (" +
                               std::to_string(limits_.room_memory) + "); give it more (--max-room-memory)");
    }
    return {};
}

std::uint64_t Store::writes_here() noexcept { return writes_begun; }

Store::InHub::InHub() noexcept { ++in_hub; }
Store::InHub::~InHub() { --in_hub; }
std::uint64_t Store::database_uses_in_hub() noexcept { return uses_in_hub.load(); }
void Store::strict_hub_checks() noexcept { strict_in_hub = true; }

bool Store::fits(std::size_t bytes) const noexcept {
    const std::size_t used = page_cache_ + index_bytes_;
    return used <= limits_.room_memory && bytes <= limits_.room_memory - used;
}

Store::Share* Store::share(const Holder& h) {
    if (auto it = shares_.find(h); it != shares_.end()) return &it->second;
    if (!fits(kIndexedShareCost)) return nullptr;
    index_bytes_ += kIndexedShareCost;
    return &shares_.emplace(h, Share{}).first->second;
}

void Store::apply(const Write::Booking& b, int sign, int queued) {
    for (std::uint8_t level : kHolders) {
        auto it = shares_.find(holder(level, b.from));
        if (it == shares_.end()) continue;  // made when booked, kept while it holds anything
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

// A share that holds nothing and that no queued write changes is let go
// (but the total's).
void Store::forget_clean_shares(const Address& from) {
    for (std::uint8_t level : kHolders) {
        if (level == kTotal) continue;
        auto it = shares_.find(holder(level, from));
        if (it == shares_.end() || it->second.bytes != 0 || it->second.rooms != 0 || it->second.queued != 0) continue;
        shares_.erase(it);
        index_bytes_ -= std::min(index_bytes_, kIndexedShareCost);
    }
}

std::size_t Store::missing_shares(const Address& from) const {
    std::size_t n = 0;
    for (std::uint8_t level : kHolders) n += shares_.contains(holder(level, from)) ? 0 : 1;
    return n;
}

// Whether `bytes` and `rooms` more fit every share of the address and the
// budget; booked in memory if they do, and as a booking of the write.
Put Store::book(const Address& from, std::size_t bytes, std::size_t rooms, Write& w) {
    std::array<Share*, kHolders.size()> shares{};
    for (std::size_t i = 0; i < kHolders.size(); ++i) {
        shares[i] = share(holder(kHolders[i], from));
        if (!shares[i]) {
            forget_clean_shares(from);
            return Put::All;
        }
    }
    const auto held = [](std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(0, v)); };
    Put put = Put::Done;
    if (rooms > 0 && held(shares[0]->rooms) + rooms > limits_.rooms_per_address) put = Put::RoomsFromAddress;
    else if (rooms_ + rooms > limits_.rooms) put = Put::RoomsInAll;
    for (std::uint8_t level = 0; put == Put::Done && level < kNetworkLevels; ++level) {
        const std::size_t cap = network_share(limits_.store_per_address, level);
        if (bytes > cap - std::min(cap, held(shares[level]->bytes))) put = Put::Address;
    }
    if (put == Put::Done && bytes > limits_.store - std::min(limits_.store, bytes_)) put = Put::All;
    if (put != Put::Done) {
        forget_clean_shares(from);
        return put;
    }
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

Put Store::can_change() {
    if (stopped_.load()) return Put::Stopped;
    // A failure being taken back: what would be planned now could rest on
    // what is being undone.
    if (!failed_behind_.empty() || (!settling_held_ && settled_ < settling_.size())) return Put::Failed;
    if (queue_.size() + in_flight_ >= kMostQueued) {
        static Limited behind;
        behind.say("relvo-relay: the store is " + std::to_string(kMostQueued) +
                   " writes behind; changes are refused until it catches up");
        return Put::Failed;
    }
    return Put::Done;
}

std::optional<StoredRoom> Store::room(const RoomId& id) const {
    auto it = index_.find(id);
    if (it == index_.end() || forgetting_.contains(it->second.output_key)) return std::nullopt;
    const Room& r = it->second;
    return StoredRoom{id, r.output_key, r.room_key, r.position, r.maker, r.keys.size()};
}

std::optional<RoomId> Store::live_room(const ByteArray<32>& output_key) const {
    if (forgetting_.contains(output_key)) return std::nullopt;
    auto g = groups_.find(output_key);
    return g == groups_.end() ? std::nullopt : g->second.live;
}

bool Store::registered(const RoomId& room, const Key33& relay_key) const {
    auto it = index_.find(room);
    if (it == index_.end() || forgetting_.contains(it->second.output_key)) return false;
    return std::ranges::binary_search(it->second.keys, relay_key, {}, &Registered::key);
}

Planned Store::add_room(const RoomId& id, const ByteArray<32>& output_key, ByteView frame, const Address& maker,
                        std::uint64_t now) {
    const auto read = read_stored_room(id, output_key, frame, maker);
    if (!read || forgetting_.contains(output_key)) return {Put::Failed};
    auto known = index_.find(id);
    if (known != index_.end() && known->second.position >= read->position) {
        // Known so far only by a write still queued: the answer waits for
        // that write.
        auto q = queued_rooms_.find(id);
        return {Put::Done, q != queued_rooms_.end() ? q->second.ticket : 0};
    }
    if (const Put p = can_change(); p != Put::Done) return {p};
    Write w;
    w.room = id;
    w.output_key = output_key;
    w.frame.assign(frame.begin(), frame.end());
    w.position = read->position;
    const bool new_group = !groups_.contains(output_key);
    if (known != index_.end()) {
        w.kind = Write::Kind::Raise;
        w.was_position = known->second.position;
    } else {
        w.kind = Write::Kind::Room;
        w.time = now;
        const std::size_t memory = kIndexedRoomCost + (new_group ? kIndexedGroupCost : 0) +
                                   missing_shares(maker) * kIndexedShareCost;
        if (!fits(memory)) return {Put::All};
        if (const Put p = book(maker, kStoredRoomCost, 1, w); p != Put::Done) return {p};
    }
    auto [g, made] = groups_.try_emplace(output_key);
    Group& group = g->second;
    if (made) {
        w.made_group = true;
        group.last_used = now;
        group.written_use = now;
        by_use_.emplace(now, output_key);
        index_bytes_ += kIndexedGroupCost;
    }
    w.was_live = group.live;
    w.was_live_position = group.live_position;
    if (known != index_.end()) {
        known->second.position = read->position;
    } else {
        index_.emplace(id, Room{output_key, read->room_key, read->position, maker, {}});
        index_bytes_ += kIndexedRoomCost;
        group.rooms.push_back(id);
    }
    if (!group.live || read->position > group.live_position) {
        group.live = id;
        group.live_position = read->position;
    }
    if (known == index_.end()) making_.insert(id);
    const std::uint64_t ticket = queue(std::move(w));
    Queued& q = queued_rooms_[id];
    ++q.writes;
    q.ticket = ticket;
    ++queued_groups_[output_key];
    return {Put::Done, ticket, true};
}

Planned Store::add_registration(const RoomId& room, const Key33& relay_key, ByteView frame, const Address& by) {
    if (auto q = queued_registrations_.find({room, relay_key}); q != queued_registrations_.end()) {
        return {Put::Done, q->second};
    }
    auto it = index_.find(room);
    if (it == index_.end() || forgetting_.contains(it->second.output_key)) return {Put::Failed};
    Room& r = it->second;
    auto place = std::ranges::lower_bound(r.keys, relay_key, {}, &Registered::key);
    if (place != r.keys.end() && place->key == relay_key) return {Put::Done};
    if (const Put p = can_change(); p != Put::Done) return {p};
    if (!fits(kIndexedRegistrationCost + missing_shares(by) * kIndexedShareCost)) return {Put::All};
    Write w;
    w.kind = Write::Kind::Registration;
    w.room = room;
    w.output_key = r.output_key;
    w.relay_key = relay_key;
    w.frame.assign(frame.begin(), frame.end());
    if (const Put p = book(by, kStoredRegistrationCost, 0, w); p != Put::Done) return {p};
    // Grown by one at a time: a room's keys take what they need and no
    // more (as booked, the allocator's header with each room's).
    static_assert(sizeof(Registered) + 15 <= kIndexedRegistrationCost);
    const auto at = place - r.keys.begin();
    r.keys.reserve(r.keys.size() + 1);
    r.keys.insert(r.keys.begin() + at, Registered{relay_key, by});
    index_bytes_ += kIndexedRegistrationCost;
    const ByteArray<32> output_key = r.output_key;
    const std::uint64_t ticket = queue(std::move(w));
    queued_registrations_[{room, relay_key}] = ticket;
    ++queued_groups_[output_key];
    return {Put::Done, ticket, true};
}

void Store::set_use(const ByteArray<32>& key, Group& g, std::uint64_t when) {
    if (when <= g.last_used) return;
    by_use_.erase({g.last_used, key});
    g.last_used = when;
    by_use_.emplace(when, key);
}

std::uint64_t Store::use_grain() const noexcept { return std::min(kUseGrain, limits_.room_idle_seconds / 100); }
std::uint64_t Store::use_wait() const noexcept { return std::min(kUseWait, limits_.room_idle_seconds / 100); }

// A use is applied in memory at once, whatever the writer's state. One a
// grain past what is written waits there for a write to take it: the next
// commit made anyway, or one of its own once it has waited its time; while
// the store is behind or a failure is being taken back it waits on.
void Store::used(std::vector<std::pair<ByteArray<32>, std::uint64_t>> groups) {
    const std::uint64_t grain = use_grain();
    for (const auto& [key, when] : groups) {
        auto g = groups_.find(key);
        if (g == groups_.end() || forgetting_.contains(key)) continue;
        set_use(key, g->second, when);
        if (when > g->second.written_use && when - g->second.written_use >= grain) keep_use(key, when);
    }
}

void Store::write_uses_due(std::uint64_t now) {
    if (unwritten_uses_.empty()) return;
    if (!uses_waiting_since_) uses_waiting_since_ = now;
    if (now - std::min(now, *uses_waiting_since_) >= use_wait()) {
        queue_uses(false, std::numeric_limits<std::size_t>::max());
    }
}

void Store::write_every_use() {
    for (const auto& [key, g] : groups_) {
        if (g.last_used > g.written_use && !forgetting_.contains(key)) keep_use(key, g.last_used);
    }
    queue_uses(true, std::numeric_limits<std::size_t>::max());
}

void Store::keep_use(const ByteArray<32>& key, std::uint64_t when) {
    auto [u, first] = unwritten_uses_.try_emplace(key, when);
    if (!first) u->second = std::max(u->second, when);
}

void Store::queue_uses(bool any_length, std::size_t most) {
    if (unwritten_uses_.empty() || most == 0) return;
    if (stopped_.load() || !failed_behind_.empty() || (!settling_held_ && settled_ < settling_.size())) return;
    if (!any_length && can_change() != Put::Done) return;
    Write w;
    w.kind = Write::Kind::Used;
    auto end = unwritten_uses_.begin();
    std::advance(end, std::min(most, unwritten_uses_.size()));
    w.uses.assign(unwritten_uses_.begin(), end);
    unwritten_uses_.erase(unwritten_uses_.begin(), end);
    if (unwritten_uses_.empty()) uses_waiting_since_.reset();
    for (const auto& [key, when] : w.uses) {
        ++queued_groups_[key];
        if (auto g = groups_.find(key); g != groups_.end()) g->second.written_use = std::max(g->second.written_use, when);
    }
    queue(std::move(w));
}

std::vector<ByteArray<32>> Store::unused_since(std::uint64_t time, std::size_t max) const {
    std::vector<ByteArray<32>> out;
    for (auto it = by_use_.begin(); it != by_use_.end() && it->first <= time && out.size() < max; ++it) {
        if (forgetting_.contains(it->second) || queued_groups_.contains(it->second)) continue;
        out.push_back(it->second);
    }
    return out;
}

std::vector<RoomId> Store::forget_group(const ByteArray<32>& output_key) {
    if (forgetting_.contains(output_key) || queued_groups_.contains(output_key)) return {};
    if (can_change() != Put::Done) return {};
    auto g = groups_.find(output_key);
    if (g == groups_.end()) return {};
    Write w;
    w.kind = Write::Kind::Forget;
    w.output_key = output_key;
    w.rooms = g->second.rooms;
    for (const RoomId& id : w.rooms) {
        auto r = index_.find(id);
        if (r == index_.end()) continue;
        w.bookings.push_back({r->second.maker, -static_cast<std::int64_t>(kStoredRoomCost), -1});
        for (const Registered& k : r->second.keys) {
            w.bookings.push_back({k.by, -static_cast<std::int64_t>(kStoredRegistrationCost), 0});
        }
    }
    for (const Write::Booking& b : w.bookings) apply(b, 1, 1);
    forgetting_.insert(output_key);
    // A use waiting to be written goes with its group.
    unwritten_uses_.erase(output_key);
    if (unwritten_uses_.empty()) uses_waiting_since_.reset();
    std::vector<RoomId> ids = w.rooms;
    queue(std::move(w));
    return ids;
}

std::vector<Write> Store::take() {
    // Uses go along with a commit made anyway.
    if (!queue_.empty()) queue_uses(true, kUsesAlong);
    std::vector<Write> out = std::move(queue_);
    queue_.clear();
    in_flight_ += out.size();
    return out;
}

namespace {

// Whether the statement stepped to its end.
bool done(Statement& s) { return s.step() == SQLITE_DONE; }

// Errors after which the file can't be trusted to hold what is written:
// the disk's, a damaged or replaced file. (A full disk or a lock held
// elsewhere fails the change alone.)
bool broken_by(int code) {
    switch (code & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool Store::same_files() const {
    const std::string names[2] = {file_, file_ + "-wal"};
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat now{};
        if (::stat(names[i].c_str(), &now) != 0 || now.st_dev != files_[i].first || now.st_ino != files_[i].second) {
            return false;
        }
    }
    return true;
}

void Store::stop(const std::string& why) {
    {
        std::lock_guard lock(stopped_mu_);
        if (!stopped_why_.empty()) return;
        stopped_why_ = why;
    }
    stopped_ = true;
    std::cerr << "relvo-relay: the store " << (file_.empty() ? std::string("in memory") : file_) << " " << why
              << "; the relay takes no more changes until it is started again" << std::endl;
}

std::string Store::stopped() const {
    std::lock_guard lock(stopped_mu_);
    return stopped_why_;
}

bool Store::commit(const std::vector<Write>& writes) {
    if (writes.empty()) return true;
    if (stopped_.load()) return false;
    ++writes_begun;
    constexpr std::string_view kGone = "was removed or replaced at its path";
    if (on_disk_ && !same_files()) {
        stop(std::string(kGone));
        return false;
    }
    Statements& s = *st_;
    {
        Using u(s.begin);
        if (!done(s.begin)) {
            const int code = sqlite3_extended_errcode(db_);
            log_error(db_, "begin a change");
            if (broken_by(code)) stop(std::string("failed: ") + sqlite3_errstr(code));
            return false;
        }
    }
    // Of a room's raises in one commit, the last (the highest) stands.
    std::map<RoomId, std::size_t> last_raise;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].kind == Write::Kind::Raise) last_raise[writes[i].room] = i;
    }
    // A change that must change one row and changed none: the file isn't
    // what memory holds.
    bool row_missing = false;
    const auto one_row = [&] {
        if (sqlite3_changes(db_) == 1) return true;
        row_missing = true;
        return false;
    };
    const auto write = [&](std::size_t i) {
        const Write& w = writes[i];
        switch (w.kind) {
            case Write::Kind::Room: {
                Using r(s.insert_room), g(s.insert_group);
                return done(s.insert_room.blob(1, w.room).blob(2, w.output_key).integer(3, w.position).blob(4, w.frame)
                                .blob(5, w.bookings.at(0).from)) &&
                       done(s.insert_group.blob(1, w.output_key).integer(2, static_cast<std::int64_t>(w.time)));
            }
            case Write::Kind::Raise: {
                if (last_raise.at(w.room) != i) return true;
                Using r(s.raise_room);
                return done(s.raise_room.blob(1, w.room).integer(2, w.position).blob(3, w.frame)) && one_row();
            }
            case Write::Kind::Registration: {
                Using r(s.insert_registration);
                return done(s.insert_registration.blob(1, w.room).blob(2, w.relay_key).blob(3, w.frame)
                                .blob(4, w.bookings.at(0).from)) &&
                       one_row();
            }
            case Write::Kind::Forget: {
                Using r(s.delete_registrations), m(s.delete_rooms), g(s.delete_group);
                return done(s.delete_registrations.blob(1, w.output_key)) && done(s.delete_rooms.blob(1, w.output_key)) &&
                       done(s.delete_group.blob(1, w.output_key));
            }
            case Write::Kind::Used: {
                for (const auto& [key, when] : w.uses) {
                    Using r(s.touch);
                    if (!done(s.touch.blob(1, key).integer(2, static_cast<std::int64_t>(std::min<std::uint64_t>(when, INT64_MAX))))) {
                        return false;
                    }
                }
                return true;
            }
        }
        return false;
    };
    bool ok = true;
    for (std::size_t i = 0; i < writes.size() && ok; ++i) ok = write(i);
    int code = SQLITE_OK;
    if (ok) {
        Using u(s.commit);
        if (done(s.commit)) {
            // Kept in the file at the store's path, or not kept.
            if (!on_disk_ || same_files()) return true;
            stop(std::string(kGone));
            return false;
        }
        code = sqlite3_extended_errcode(db_);
        log_error(db_, "write a change");
    } else if (row_missing) {
        static Limited missing;
        missing.say("relvo-relay: the store couldn't keep a change: a row it changes isn't in the file");
    } else {
        code = sqlite3_extended_errcode(db_);
        log_error(db_, "keep a change");
    }
    // A transaction that failed is gone or must go: one left open would take
    // every later change into it, so a rollback that fails ends the relay.
    if (sqlite3_get_autocommit(db_) == 0) {
        Using u(s.rollback);
        if (!done(s.rollback) && sqlite3_get_autocommit(db_) == 0) {
            std::cerr << "relvo-relay: the store couldn't take back a failed change, so it stops: "
                      << sqlite3_errmsg(db_) << std::endl;
            std::_Exit(70);
        }
    }
    // After an I/O error the file may hold part of the change, or all of
    // it (its log written, its sync failed): no later change is built on
    // it.
    if (broken_by(code)) stop(std::string("failed: ") + sqlite3_errstr(code));
    return false;
}

void Store::give_written(std::vector<Write> writes, bool held) {
    in_flight_ -= std::min(in_flight_, writes.size());
    settling_ = std::move(writes);
    settling_held_ = held;
    settled_ = 0;
    // Everything queued behind a failed commit rests on it: it fails too.
    if (!held) {
        failed_behind_ = std::move(queue_);
        queue_.clear();
    }
}

std::vector<std::pair<Write, bool>> Store::written_some(std::size_t max) {
    std::vector<std::pair<Write, bool>> out;
    while (out.size() < max) {
        if (!failed_behind_.empty()) {
            Write w = std::move(failed_behind_.back());
            failed_behind_.pop_back();
            settle_one(w, false);
            out.emplace_back(std::move(w), false);
        } else if (settled_ < settling_.size()) {
            Write& w = settling_held_ ? settling_[settled_] : settling_[settling_.size() - 1 - settled_];
            ++settled_;
            settle_one(w, settling_held_);
            out.emplace_back(std::move(w), settling_held_);
        } else {
            break;
        }
    }
    if (failed_behind_.empty() && settled_ >= settling_.size()) {
        settling_.clear();
        settled_ = 0;
        settling_held_ = true;
    }
    return out;
}

void Store::written(const std::vector<Write>& writes, bool held) {
    give_written(writes, held);
    while (more_written()) written_some(std::numeric_limits<std::size_t>::max());
}

void Store::done_with_group(const ByteArray<32>& key) {
    if (auto g = queued_groups_.find(key); g != queued_groups_.end() && --g->second == 0) queued_groups_.erase(g);
}

// Takes a change that failed back out of memory. Changes are taken back
// the last first, so each finds memory as it left it.
void Store::undo(Write& w) {
    auto r = index_.find(w.room);
    auto g = groups_.find(w.output_key);
    const auto live_back = [&] {
        if (g == groups_.end()) return;
        g->second.live = w.was_live;
        g->second.live_position = w.was_live_position;
    };
    switch (w.kind) {
        case Write::Kind::Room:
            if (r != index_.end()) {
                index_bytes_ -= std::min(index_bytes_, kIndexedRoomCost + r->second.keys.size() * kIndexedRegistrationCost);
                index_.erase(r);
            }
            if (g != groups_.end()) {
                std::erase(g->second.rooms, w.room);
                live_back();
                if (w.made_group) {
                    by_use_.erase({g->second.last_used, w.output_key});
                    groups_.erase(g);
                    index_bytes_ -= std::min(index_bytes_, kIndexedGroupCost);
                }
            }
            break;
        case Write::Kind::Raise:
            if (r != index_.end()) r->second.position = w.was_position;
            live_back();
            break;
        case Write::Kind::Registration:
            if (r != index_.end()) {
                auto& keys = r->second.keys;
                auto k = std::ranges::lower_bound(keys, w.relay_key, {}, &Registered::key);
                if (k != keys.end() && k->key == w.relay_key) {
                    keys.erase(k);
                    index_bytes_ -= std::min(index_bytes_, kIndexedRegistrationCost);
                }
            }
            break;
        case Write::Kind::Forget:
        case Write::Kind::Used:
            break;
    }
}

void Store::settle_one(Write& w, bool held) {
    if (!held) undo(w);
    for (const Write::Booking& b : w.bookings) {
        apply(b, held ? 0 : -1, -1);
        forget_clean_shares(b.from);
    }
    switch (w.kind) {
        case Write::Kind::Room:
            making_.erase(w.room);
            [[fallthrough]];
        case Write::Kind::Raise:
            if (auto q = queued_rooms_.find(w.room); q != queued_rooms_.end() && --q->second.writes == 0) {
                queued_rooms_.erase(q);
            }
            done_with_group(w.output_key);
            break;
        case Write::Kind::Registration:
            queued_registrations_.erase({w.room, w.relay_key});
            done_with_group(w.output_key);
            break;
        case Write::Kind::Forget:
            forgetting_.erase(w.output_key);
            if (!held) break;
            for (const RoomId& id : w.rooms) {
                auto r = index_.find(id);
                if (r == index_.end()) continue;
                index_bytes_ -= std::min(index_bytes_, kIndexedRoomCost + r->second.keys.size() * kIndexedRegistrationCost);
                index_.erase(r);
            }
            if (auto g = groups_.find(w.output_key); g != groups_.end()) {
                by_use_.erase({g->second.last_used, w.output_key});
                groups_.erase(g);
                index_bytes_ -= std::min(index_bytes_, kIndexedGroupCost);
            }
            break;
        case Write::Kind::Used:
            for (const auto& [key, when] : w.uses) {
                // Not written: kept for the next commit, unless the group
                // went meanwhile.
                if (!held && groups_.contains(key) && !forgetting_.contains(key) && !stopped_.load()) {
                    keep_use(key, when);
                }
                done_with_group(key);
            }
            break;
    }
}

std::size_t Store::rooms_from(const Address& maker) const {
    auto s = shares_.find(holder(0, maker));
    return s == shares_.end() ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(0, s->second.rooms));
}

std::size_t Store::bytes_from(const Address& from) const {
    auto s = shares_.find(holder(0, from));
    return s == shares_.end() ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(0, s->second.bytes));
}

}  // namespace relvo_relay
