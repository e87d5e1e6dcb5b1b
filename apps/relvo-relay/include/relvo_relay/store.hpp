// What the relay keeps past a restart: the rooms it knows, the relay keys
// registered in them, and when each group was last used. One SQLite
// database ("rooms.db" in the store's folder) in WAL mode, synchronous=FULL.
//
// Everything the hub decides with is in memory: the rooms, the groups and
// their live rooms, the keys registered in each room and who registered
// them, and the shares. It is read whole at start and kept as the hub sees
// it: each change is decided and applied in memory at once (rooms, live
// rooms, registrations, shares) and queued as a Write. The hub never waits
// on the disk and its work on a change costs the same however much is
// queued; the store's memory is counted in the rooms' share of the relay's
// memory, and a change it can't take is refused as a full store. The
// database is used at start and by the writer alone (a thread of its own,
// see Server), never from inside the hub.
//
// The writer takes what is queued and commits it in one transaction (a
// group commit); only then is an answer "OK:" given for it, so "OK:" is
// never given for something a crash can take back. Every write rests on
// the writes queued before it (a registration on its room, a move on the
// room it leaves): when a commit fails, it and everything queued behind it
// fail together and are taken back out of memory, last first, and the
// clients who asked are told "ERR:". A failed write may still be kept: the
// disk may have taken it before it failed. After an I/O error, or once the
// file at the store's path is no longer the file the store writes (removed
// or replaced), the store takes no more changes until the relay is started
// again; what is known is still served. The relay holds the lock of the
// store's folder (and of its file) for as long as it runs: a second relay
// on the same folder is refused at start, even once the file is removed.
//
// SQLite's log is copied into the database file by a thread of the store's
// own, never inside a commit, so that no answer waits for that copy.
//
// A room is kept as the frame that made it known (its room initialisation,
// or the move that made it or last moved it up), so that what is stored is
// what a device would have to send again; it is read back through the
// frames' readers. A group is named by its room output key; its live room
// is its room at the highest position. A registration names its room (the
// database refuses one whose room it doesn't hold).
//
// The store has a size budget, in all and in shares per source address:
// each room and registration is booked at a fixed cost on the address that
// made it, on the address's network (an IPv4 /24, an IPv6 /48) and on its
// wider network (an IPv4 /16, an IPv6 /32), each with a share of its own.
// What doesn't fit is refused; nothing stored is ever dropped to make room.
// A group goes only when it has been unused for the idle time.
//
// Not thread-safe but for commit(): the hub calls everything else; the
// writer calls commit() alone, on its own thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relvo_relay/frames.hpp"
#include "relvo_relay/limits.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace relvo_relay {

// Where the relay keeps its store unless told otherwise.
inline constexpr std::string_view kDefaultStoreFolder = "/var/lib/relvo-relay";
inline constexpr std::string_view kStoreFile = "rooms.db";

// What a room and a registration are booked at in the store: their rows
// with their indexes and their part of the group's and the shares' rows,
// measured on the database file with room to spare (the relay benchmark's
// Relay_Rooms).
inline constexpr std::size_t kStoredRoomCost = 640;
inline constexpr std::size_t kStoredRegistrationCost = 320;

// A room as stored: what the hub needs of it.
struct StoredRoom {
    frames::RoomId id{};
    crypto::ByteArray<32> output_key{};
    frames::Key33 room_key{};
    std::uint32_t position = 0;
    Address maker{};
    std::size_t registrations = 0;
};

// Reads a stored room's columns: its id, its group's output key, its frame
// (a room initialisation or a move) and its maker's address. None unless
// each is exactly what the relay writes and the frame names this room of
// this group.
std::optional<StoredRoom> read_stored_room(crypto::ByteView id, crypto::ByteView output_key,
                                           crypto::ByteView frame, crypto::ByteView maker);

// What the store's memory books in the rooms' share of the relay's memory
// for each thing it knows: a room (its record and its place in its
// group's), a group (its record and its place in the order of use), a key
// registered in a room (key and registrant, in its room's list), and a
// share's record (of an address, a network or the total).
inline constexpr std::size_t kIndexedRoomCost = 256;
inline constexpr std::size_t kIndexedGroupCost = 256;
inline constexpr std::size_t kIndexedRegistrationCost = 64;
inline constexpr std::size_t kIndexedShareCost = 128;

// The outcome of a change.
enum class Put : std::uint8_t {
    Done,
    RoomsFromAddress,  // the address has made as many rooms as it may
    RoomsInAll,        // the store holds as many rooms as it may
    Address,           // the share of the address or of one of its networks is full
    All,               // the budget (or the store's memory) is full
    Failed,            // the database refused the write, or can't take more now (logged)
    Stopped,           // the store takes no more changes until the relay is started again
};

// One change decided and applied in memory, for the writer to commit.
struct Write {
    enum class Kind : std::uint8_t {
        Room,          // a new room (and its group, if new)
        Raise,         // a known room moved up to a later position
        Registration,  // a relay key registered in a room
        Forget,        // a group forgotten whole
        Used,          // when groups were last used
    };
    // A booking (or, negative, one given back) on an address and its
    // networks.
    struct Booking {
        Address from{};
        std::int64_t bytes = 0;
        std::int64_t rooms = 0;
    };
    Kind kind = Kind::Room;
    std::uint64_t ticket = 0;  // the hub's name for the change
    frames::RoomId room{};
    crypto::ByteArray<32> output_key{};
    crypto::Bytes frame;             // Room, Raise, Registration
    std::uint32_t position = 0;      // Room, Raise
    std::uint64_t time = 0;          // Room: the group's first use
    frames::Key33 relay_key{};       // Registration
    std::vector<frames::RoomId> rooms;  // Forget: the group's rooms
    std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> uses;  // Used
    std::vector<Booking> bookings;
    // What the change replaced in memory, to take it back if it fails:
    // the room's position (Raise), the group's live room and its position
    // (Room, Raise), whether it made the group (Room).
    std::uint32_t was_position = 0;
    std::optional<frames::RoomId> was_live;
    std::uint32_t was_live_position = 0;
    bool made_group = false;
};

// What a change came to: refused, or taken (`ticket` names the write it
// waits for; 0 when nothing needed writing).
struct Planned {
    Put put = Put::Done;
    std::uint64_t ticket = 0;
    bool queued_now = false;  // a write was queued for it (not one before it)
};

class Store {
public:
    // Opens (making the folder, mode 0700, and the database file, mode
    // 0600, if need be) the store in `folder`, after a quick check of the
    // whole database, and reads what it holds into memory. The error is a
    // line for a person: a folder that is a symlink, not the relay user's
    // or open to others, a database that is not one, damaged, of another
    // version, held by another relay, or holding more than the rooms'
    // share of the memory takes.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& folder,
                                                                   const Limits& limits);
    // A store in memory only, gone with the object (for a hub that is given
    // none); SQLite's message when it can't be made.
    static std::expected<std::unique_ptr<Store>, std::string> in_memory(const Limits& limits);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // As the hub sees it: what is stored, with what is queued.
    std::optional<StoredRoom> room(const frames::RoomId& id) const;
    // The group's room at the highest position; none for an unknown group.
    std::optional<frames::RoomId> live_room(const crypto::ByteArray<32>& output_key) const;
    // Whether the key is registered in the room.
    bool registered(const frames::RoomId& room, const frames::Key33& relay_key) const;

    // Makes a room known from the frame that made it (a verified room
    // initialisation, or a verified move into it), booked on `maker`; a
    // new group is used as of `now` (seconds since the Unix epoch). A room
    // already known is moved up to a move's higher epoch, with nothing
    // booked; one already there or higher needs no write.
    Planned add_room(const frames::RoomId& id, const crypto::ByteArray<32>& output_key, crypto::ByteView frame,
                     const Address& maker, std::uint64_t now);
    // Registers a relay key in a known room, booked on `by`; a key already
    // registered there needs no write.
    Planned add_registration(const frames::RoomId& room, const frames::Key33& relay_key, crypto::ByteView frame,
                             const Address& by);
    // Whether the room is known only by its making, still to be committed
    // (or being taken back): nobody is seated in it until it is stored.
    bool being_made(const frames::RoomId& id) const { return making_.contains(id); }
    // Records that each group was used at its time (never moving a time
    // back): in memory at once. A group's use is kept on disk at a coarse
    // grain: it is written only once it is use_grain() past what is
    // written, and then with the next commit that is made anyway (at most
    // kUsesAlong of them in one), or in a commit of its own once it has
    // waited use_wait() for one (write_uses_due()); a commit that fails
    // leaves it for the next. A crash thus loses at most use_grain() plus
    // use_wait() of a group's use, so that it may be forgotten that much
    // early (at most a fiftieth of the idle time); a clean stop loses none
    // (write_every_use()). A use is never dropped while the store takes
    // changes, but with its group.
    void used(std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> groups);
    // Queues the uses that have waited use_wait() as of `now` (seconds since
    // the epoch), in a write of their own; a use waits from the first call
    // that finds it.
    void write_uses_due(std::uint64_t now);
    // Queues every use not yet written, whatever its grain or wait: for
    // the last commit before a stop.
    void write_every_use();
    std::uint64_t use_grain() const noexcept;
    std::uint64_t use_wait() const noexcept;
    // Groups last used at or before `time`, the longest unused first, at
    // most `max` of them; none with a change queued.
    std::vector<crypto::ByteArray<32>> unused_since(std::uint64_t time, std::size_t max) const;
    // Forgets a group whole, its bookings given back; the ids of the rooms
    // it had.
    std::vector<frames::RoomId> forget_group(const crypto::ByteArray<32>& output_key);

    // The writes queued since the last take, in order, for the writer.
    std::vector<Write> take();
    bool queued() const noexcept { return !queue_.empty(); }
    // Whether groups are being forgotten (their writes not yet written).
    bool forgetting() const noexcept { return !forgetting_.empty(); }
    // The writer: commits the writes in one transaction; whether it held.
    // A rollback that fails ends the process with its reason. After an I/O
    // error, or once the file at the store's path is not the file written,
    // no commit holds again (see stopped()).
    bool commit(const std::vector<Write>& writes);
    // What a commit came to, applied a slice at a time so that no step
    // does more than a bounded amount of work: give_written() hands the
    // writes over (when they failed, with every write queued behind them,
    // which rest on them); written_some() applies at most `max` of them
    // (what was queued is now stored, or is taken back out of memory, the
    // last first) and gives them back with whether each held. While a
    // failure is being taken back, no change is taken.
    void give_written(std::vector<Write> writes, bool held);
    std::vector<std::pair<Write, bool>> written_some(std::size_t max);
    bool more_written() const noexcept { return !settling_.empty() || !failed_behind_.empty(); }
    // The same at once.
    void written(const std::vector<Write>& writes, bool held);
    // Why the store takes no more changes (empty while it does).
    std::string stopped() const;
    // Transactions the calling thread has begun on the store so far.
    static std::uint64_t writes_here() noexcept;

    std::size_t rooms() const noexcept { return rooms_; }
    std::size_t groups() const noexcept { return groups_.size(); }
    std::size_t rooms_from(const Address& maker) const;
    std::size_t bytes() const noexcept { return bytes_; }
    // What the store holds in memory: SQLite's page caches and what it
    // knows, at the fixed costs above (none of it a client's). It stays
    // within the rooms' share of the relay's memory.
    std::size_t memory() const noexcept { return page_cache_ + index_bytes_; }
    // What is booked on the address alone (not its networks).
    std::size_t bytes_from(const Address& from) const;

    // SQLite's page cache, bounded with a PRAGMA and counted in the store's
    // memory.
    static constexpr std::size_t kPageCache = 2u << 20;
    // Writes queued and not yet committed, at most; past them a change is
    // refused as a failed write (the disk is that far behind).
    static constexpr std::size_t kMostQueued = 16'384;
    // The grain and the wait of a use (see used()), at most a hundredth of
    // the idle time each, and uses written along with one commit at most.
    static constexpr std::uint64_t kUseGrain = 3600;
    static constexpr std::uint64_t kUseWait = 60;
    static constexpr std::size_t kUsesAlong = 256;

    // The hub's own work is in memory: while a thread is in the hub (an
    // InHub in scope, set by each of the hub's entry points), it must not
    // use the store's database. Each such use is counted and logged; with
    // strict checks (tests) it ends the process, saying so.
    struct InHub {
        InHub() noexcept;
        ~InHub();
        InHub(const InHub&) = delete;
        InHub& operator=(const InHub&) = delete;
    };
    static std::uint64_t database_uses_in_hub() noexcept;
    static void strict_hub_checks() noexcept;

    struct Statements;
    // A share's holder: a level byte and the address, masked to the level.
    using Holder = NetworkKey;

private:
    struct Share {
        std::int64_t bytes = 0;
        std::int64_t rooms = 0;
        std::size_t queued = 0;  // queued writes that change it
    };
    struct Registered {
        frames::Key33 key{};
        Address by{};
    };
    struct Room {
        crypto::ByteArray<32> output_key{};
        frames::Key33 room_key{};
        std::uint32_t position = 0;
        Address maker{};
        std::vector<Registered> keys;  // by key, as many as there are room for
    };
    struct Group {
        std::uint64_t last_used = 0;
        // What the file holds, or the writes queued will have it hold.
        std::uint64_t written_use = 0;
        std::vector<frames::RoomId> rooms;  // in the order made known
        std::optional<frames::RoomId> live;
        std::uint32_t live_position = 0;
    };
    // A room or key whose write is queued, and that write's ticket.
    struct Queued {
        std::size_t writes = 0;
        std::uint64_t ticket = 0;
    };

    Store(sqlite3* db, int lock_fd, int folder_fd, const Limits& limits);
    std::expected<void, std::string> prepare();
    std::expected<void, std::string> load();
    // The share (none when a new record wouldn't fit in the memory).
    Share* share(const Holder& h);
    Put book(const Address& from, std::size_t bytes, std::size_t rooms, Write& w);
    // Applies a booking to the shares in memory (`sign` -1 takes it back);
    // `queued` counts the write it is part of in or out.
    void apply(const Write::Booking& b, int sign, int queued);
    std::uint64_t queue(Write w);
    // Lets go of the address's shares that hold nothing and that no queued
    // write changes; share records the address lacks.
    void forget_clean_shares(const Address& from);
    std::size_t missing_shares(const Address& from) const;
    // Whether `bytes` more of memory fit the rooms' share.
    bool fits(std::size_t bytes) const noexcept;
    // Whether a change can be taken now (logged when the queue is full).
    Put can_change();
    void settle_one(Write& w, bool held);
    void undo(Write& w);
    void done_with_group(const crypto::ByteArray<32>& key);
    // A use to be written, kept until a write takes it.
    void keep_use(const crypto::ByteArray<32>& key, std::uint64_t when);
    // Queues the uses waiting, at most `most` of them (`any_length`: however
    // long the queue is, as the writer takes it).
    void queue_uses(bool any_length, std::size_t most);
    void set_use(const crypto::ByteArray<32>& key, Group& g, std::uint64_t when);
    // Whether the file and its log at the store's path are the ones open.
    bool same_files() const;
    void stop(const std::string& why);

    // Copies the log into the database file off the writer's commits.
    class Checkpointer;

    sqlite3* db_;
    std::unique_ptr<Checkpointer> checkpointer_;
    int lock_fd_ = -1;
    int folder_fd_ = -1;
    Limits limits_;
    std::size_t page_cache_ = 0;
    std::unique_ptr<Statements> st_;
    std::string file_;
    // The database file and its log as opened: device and inode.
    std::array<std::pair<dev_t, ino_t>, 2> files_{};
    bool on_disk_ = false;
    std::size_t rooms_ = 0;
    std::size_t bytes_ = 0;
    std::size_t index_bytes_ = 0;
    std::map<frames::RoomId, Room> index_;
    std::map<crypto::ByteArray<32>, Group> groups_;
    std::set<std::pair<std::uint64_t, crypto::ByteArray<32>>> by_use_;
    std::map<Holder, Share> shares_;
    std::vector<Write> queue_;
    std::size_t in_flight_ = 0;
    std::uint64_t tickets_ = 0;
    std::map<frames::RoomId, Queued> queued_rooms_;
    std::map<std::pair<frames::RoomId, frames::Key33>, std::uint64_t> queued_registrations_;
    std::map<crypto::ByteArray<32>, std::size_t> queued_groups_;
    std::set<crypto::ByteArray<32>> forgetting_;
    // Rooms whose making (a Room write) is queued or being committed.
    std::set<frames::RoomId> making_;
    // Uses in memory that no queued write holds yet (a group is counted in
    // queued_groups_ once a write holds its use).
    std::map<crypto::ByteArray<32>, std::uint64_t> unwritten_uses_;
    // When (as given to used()) the uses waiting began to wait.
    std::optional<std::uint64_t> uses_waiting_since_;
    // What a commit came to, being applied: writes that held, in order;
    // or writes that failed, with those queued behind them, taken back
    // last first.
    std::vector<Write> settling_;
    std::vector<Write> failed_behind_;
    bool settling_held_ = true;
    std::size_t settled_ = 0;
    // Set by the writer once the store takes no more changes.
    std::atomic<bool> stopped_{false};
    mutable std::mutex stopped_mu_;
    std::string stopped_why_;
};

}  // namespace relvo_relay
