// What the relay keeps past a restart: the rooms it knows, the relay keys
// registered in them, and when each group was last used. One SQLite
// database ("rooms.db" in the store's folder) in WAL mode; every change is
// one transaction, on the disk (synchronous=FULL) before the call returns,
// so an answer "OK:" is never given for something a crash can take back.
// The relay holds the database's lock for as long as it runs: a second
// relay on the same folder, or anyone else holding it, is refused at start.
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
// Not thread-safe: the hub calls it under the server's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
    Failed,            // the database refused the write (logged)
};

class Store {
public:
    // Opens (making the folder, mode 0700, and the database if need be) the
    // store in `folder`. The error is a line for a person: a database that
    // is not one, of another version, or held by another process.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& folder,
                                                                   const Limits& limits);
    // A store in memory only, gone with the object (for a hub that is given
    // none).
    static std::unique_ptr<Store> in_memory(const Limits& limits);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<StoredRoom> room(const frames::RoomId& id);
    // The group's room at the highest position; none for an unknown group.
    std::optional<frames::RoomId> live_room(const crypto::ByteArray<32>& output_key);

    // Makes a room known from the frame that made it (a verified room
    // initialisation, or a verified move into it), booked on `maker`; a
    // new group is used as of `now` (seconds since the Unix epoch). A room
    // already known is moved up to a move's higher epoch, with nothing
    // booked.
    Put add_room(const frames::RoomId& id, const crypto::ByteArray<32>& output_key, crypto::ByteView frame,
                 const Address& maker, std::uint64_t now);
    // Registers a relay key in a known room, booked on `by`; a key already
    // registered there is Done with nothing booked.
    Put add_registration(const frames::RoomId& room, const frames::Key33& relay_key, crypto::ByteView frame,
                         const Address& by);
    // Whether the key is registered in the room.
    bool registered(const frames::RoomId& room, const frames::Key33& relay_key);

    // Records that each group was used at its time (never moving a time
    // back), in one transaction.
    void used(const std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>>& groups);
    // Groups last used at or before `time`, the longest unused first, at
    // most `max` of them.
    std::vector<crypto::ByteArray<32>> unused_since(std::uint64_t time, std::size_t max);
    // Forgets a group whole, its bookings given back; the ids of the rooms
    // it had.
    std::vector<frames::RoomId> forget_group(const crypto::ByteArray<32>& output_key);

    std::size_t rooms() const noexcept { return rooms_; }
    std::size_t groups();
    std::size_t rooms_from(const Address& maker);
    std::size_t bytes() const noexcept { return bytes_; }
    // What is booked on the address alone (not its networks).
    std::size_t bytes_from(const Address& from);

    struct Statements;

private:
    Store(sqlite3* db, const Limits& limits);
    std::expected<void, std::string> prepare();
    Put book(const Address& from, std::size_t bytes, std::size_t rooms);
    void unbook(const Address& from, std::size_t bytes, std::size_t rooms);
    bool begin();
    bool commit();
    void rollback();

    sqlite3* db_;
    Limits limits_;
    std::unique_ptr<Statements> st_;
    std::size_t rooms_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace relvo_relay
