// What the relay keeps past a restart: the rooms it knows, the relay keys
// registered in them, and when each group was last used. One SQLite
// database ("rooms.db" in the store's folder) in WAL mode, synchronous=FULL.
//
// The hub decides each change under the server's lock, in memory: what is
// known, what is booked on whose share, what is to be forgotten; the
// change is queued as a Write and shows at once in what the store answers
// the hub (rooms, live rooms, registrations, shares). One writer, a thread
// of its own with a database connection of its own, takes what is queued
// and commits it in one transaction (a group commit), off the lock; only
// then is an answer "OK:" given for it, so "OK:" is never given for
// something a crash can take back. A commit that fails is written back out
// of memory, and the clients who asked are told so. The hub's reads go
// through a second connection, which a commit under way doesn't hold up.
// The relay holds the database file's lock (flock) for as long as it runs:
// a second relay on the same folder is refused at start.
//
// A room is kept as the frame that made it known (its room initialisation,
// or the move that made it or last moved it up), so that what is stored is
// what a device would have to send again; it is read back through the
// frames' readers. A group is named by its room output key; its live room
// is its room at the highest position.
//
// The store has a size budget, in all and in shares per source address:
// each room and registration is booked at a fixed cost on the address that
// made it, on the address's network (an IPv4 /24, an IPv6 /48) and on its
// wider network (an IPv4 /16, an IPv6 /32), each with a share of its own.
// What doesn't fit is refused; nothing stored is ever dropped to make room.
// A group goes only when it has been unused for the idle time.
//
// Not thread-safe but for commit(): the hub calls everything else under
// the server's lock; the writer calls commit() alone, on its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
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

// The outcome of a change.
enum class Put : std::uint8_t {
    Done,
    RoomsFromAddress,  // the address has made as many rooms as it may
    RoomsInAll,        // the store holds as many rooms as it may
    Address,           // the share of the address or of one of its networks is full
    All,               // the budget is full
    Failed,            // the database refused the write, or can't take more now (logged)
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
    // whole database. The error is a line for a person: a folder that is a
    // symlink, not the relay user's or open to others, a database that is
    // not one, damaged, of another version, or held by another relay.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& folder,
                                                                   const Limits& limits);
    // A store in memory only, gone with the object (for a hub that is given
    // none); SQLite's message when it can't be made.
    static std::expected<std::unique_ptr<Store>, std::string> in_memory(const Limits& limits);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // As the hub sees it: what is stored, with what is queued.
    std::optional<StoredRoom> room(const frames::RoomId& id);
    // The group's room at the highest position; none for an unknown group.
    std::optional<frames::RoomId> live_room(const crypto::ByteArray<32>& output_key);
    // Whether the key is registered in the room.
    bool registered(const frames::RoomId& room, const frames::Key33& relay_key);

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
    // Records that each group was used at its time (never moving a time
    // back).
    void used(std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> groups);
    // Groups last used at or before `time`, the longest unused first, at
    // most `max` of them; none with a change queued.
    std::vector<crypto::ByteArray<32>> unused_since(std::uint64_t time, std::size_t max);
    // Forgets a group whole, its bookings given back; the ids of the rooms
    // it had (none when it couldn't be read).
    std::vector<frames::RoomId> forget_group(const crypto::ByteArray<32>& output_key);

    // The writes queued since the last take, in order, for the writer.
    std::vector<Write> take();
    bool queued() const noexcept { return !queue_.empty(); }
    // Whether groups are being forgotten (their writes not yet written).
    bool forgetting() const noexcept { return !forgetting_.empty(); }
    // The writer: commits the writes in one transaction; whether it held.
    // A rollback that fails ends the process with its reason.
    bool commit(const std::vector<Write>& writes);
    // The writes as committed (or not): what was queued is now stored, or
    // is taken back out of memory.
    void written(const std::vector<Write>& writes, bool held);
    // Transactions the calling thread has begun on the store so far.
    static std::uint64_t writes_here() noexcept;

    std::size_t rooms() const noexcept { return rooms_; }
    std::size_t groups();
    std::size_t rooms_from(const Address& maker);
    std::size_t bytes() const noexcept { return bytes_; }
    // The bound of SQLite's page caches together (none for a store in
    // memory, whose pages are the store itself).
    std::size_t page_cache() const noexcept { return page_cache_; }
    // What is booked on the address alone (not its networks).
    std::size_t bytes_from(const Address& from);

    // SQLite's page cache, per connection (two), bounded with a PRAGMA and
    // counted in the relay's memory as its own.
    static constexpr std::size_t kPageCache = 2u << 20;
    static constexpr std::size_t kPageCaches = 2 * kPageCache;
    // Writes queued and not yet committed, at most; past them a change is
    // refused as a failed write (the disk is that far behind).
    static constexpr std::size_t kMostQueued = 16'384;

    struct Statements;
    // A share's holder: a level byte and the address, masked to the level.
    using Holder = std::array<std::uint8_t, 17>;

private:
    struct Share {
        std::int64_t bytes = 0;
        std::int64_t rooms = 0;
        std::size_t queued = 0;  // queued writes that change it
    };
    struct QueuedRoom {
        StoredRoom room;
        std::size_t writes = 0;
        std::uint64_t ticket = 0;  // the last write of it
    };

    Store(sqlite3* reader, sqlite3* writer, int lock_fd, const Limits& limits);
    std::expected<void, std::string> prepare();
    // The share, read from the database the first time.
    Share* share(const Holder& h);
    Put book(const Address& from, std::size_t bytes, std::size_t rooms, Write& w);
    // Applies a booking to the shares in memory (`sign` -1 takes it back);
    // `queued` counts the write it is part of in or out.
    void apply(const Write::Booking& b, int sign, int queued);
    std::uint64_t queue(Write w);
    void forget_clean_shares();
    std::size_t stored_registrations(const frames::RoomId& room);

    sqlite3* rd_;
    sqlite3* wr_;
    int lock_fd_ = -1;
    Limits limits_;
    std::size_t page_cache_ = 0;
    std::unique_ptr<Statements> rst_, wst_;
    std::size_t rooms_ = 0;
    std::size_t bytes_ = 0;
    std::map<Holder, Share> shares_;
    std::vector<Write> queue_;
    std::size_t in_flight_ = 0;
    std::uint64_t tickets_ = 0;
    std::map<frames::RoomId, QueuedRoom> queued_rooms_;
    std::map<frames::RoomId, std::map<frames::Key33, std::uint64_t>> queued_registrations_;
    std::map<crypto::ByteArray<32>, std::size_t> queued_groups_;
    std::set<crypto::ByteArray<32>> forgetting_;
};

}  // namespace relvo_relay
