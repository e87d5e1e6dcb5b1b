// What the relay lets any one client, and all of them together, cost it:
// the limits an operator sets (each one a command-line option), the source
// address the per-address limits are counted by, and the one ledger of
// connections and memory that every limit reads.
//
// The memory budget counts everything a client can make the relay hold:
// each connection (its TLS, WebSocket and session state, and an allowance
// for its own traffic that is reserved when it is admitted), the bytes of
// messages beyond that allowance (the part of a message read so far,
// messages waiting in an outgoing queue or held for a setup channel's end
// that hasn't come), and the objects that outlive a connection: rooms,
// registrations, setup channels and remembered requester tokens. Objects
// are booked at a fixed cost each, measured by the relay benchmark with
// room to spare. Nothing is ever booked past the budget or past the
// address's share of it: what can't be booked is refused.
//
// Two things outlive connections in memory: what the relay's store knows
// (its rooms, groups, registrations and shares, kept in memory as on the
// disk, where they have a budget of their own), and remembered requester
// tokens, kept ten minutes. Each is booked in a share of the budget of its
// own: connections never use them, and they never take what connections
// need. The store's memory is the relay's own, booked on no client's
// address; a room or registration it can't take is refused (see
// store.hpp). A token past its share in all pushes out the oldest of the
// room with the most.
//
// Each booking is counted against the address of the connection that made
// the relay hold it: the sender for a partial message and a setup holding,
// the receiver for an outgoing queue, the maker for a room, the registering
// connection for a registration, the requester for a token.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace relvo_relay {

struct Limits {
    // Bytes of memory that clients may make the relay hold, in all and per
    // source address.
    std::size_t memory = 768u << 20;
    std::size_t memory_per_address = 16u << 20;
    // Open connections (from the TCP accept on), in all and per address.
    std::size_t connections = 20'000;
    std::size_t connections_per_address = 64;
    // Of an address's connections, those that haven't proven a credential
    // yet (see Standing); its networks may have as many times this as their
    // shares (see network_share).
    std::size_t unproven_per_address = 8;
    // Seconds a room connection has, from its TCP accept, to send its first
    // message; the TLS handshake and the opening request fall within it.
    std::uint64_t auth_seconds = 10;
    // Seconds a setup channel's first end waits for the second.
    std::uint64_t setup_wait_seconds = 900;
    // Seconds a group may have no connection to any of its rooms before the
    // relay forgets it.
    std::uint64_t room_idle_seconds = 90ull * 24 * 3600;
    // Rooms that connections from one address made (room initialisations and
    // moves) and that the relay still knows; and rooms it knows in all.
    std::size_t rooms_per_address = 64;
    std::size_t rooms = 1'000'000;
    // Bytes the store may hold for rooms and registrations, in all and for
    // one address (its networks have shares of their own, see store.hpp).
    std::size_t store = std::size_t{2} << 30;
    std::size_t store_per_address = 1u << 20;
    // Of `memory`, the share of the store's memory (the relay's own), and the share of remembered requester tokens, in
    // all and per address. The rest of `memory` is the connections'.
    std::size_t room_memory = 48u << 20;
    std::size_t token_memory = 16u << 20;
    std::size_t token_memory_per_address = 512u << 10;
    // Side-band queries whose signatures the relay checks (room
    // initialisations, registrations, moves and wakes), in one second on
    // one connection and from one address; the relay reads no more from a
    // connection whose query is past them until the next second.
    std::size_t queries_per_connection = 16;
    std::size_t queries_per_address = 64;
    // Durable writes (a new room, a registration, a move into a room new or
    // known) one address may ask of the store: `writes_at_once` in a burst,
    // then `writes_per_minute`; its IPv4 /24 (IPv6 /48) four times as many
    // and its /16 (/32) sixteen times, the networks of the store's shares.
    // And a group's moves: `moves_at_once`, then `moves_per_hour`. A query
    // past them waits (as one past the query limits) until they allow it.
    std::size_t writes_at_once = 32;
    std::size_t writes_per_minute = 60;
    std::size_t moves_at_once = 16;
    std::size_t moves_per_hour = 60;
};

// Connections over the limits are told so in a WebSocket close, at most
// this many at a time (the rest are cut without a word): up to 64, as many
// as a 16th of `memory` holds at a connection's cost each. What they may
// cost together is set aside from the budget.
std::size_t refusals_told_at_once(const Limits& limits) noexcept;

// What of the budget is the connections': `memory` less the shares of what
// outlives them and less what is set aside for the refusals told at once
// (nothing when these take it all).
std::size_t connection_memory(const Limits& limits) noexcept;

// Where a connection stands, which decides the part of the connections'
// memory it draws on. Every connection is admitted unproven (its TLS
// handshake and opening request, a room connection until its credential
// has checked out, a setup channel's first end alone); unproven ones may
// hold at most half of the connections' part, so that those who can only
// open connections never take what the rest need. Within that half,
// networks make way for each other: a new connection that finds it full
// takes the place of the oldest unproven connection of the wide network
// (IPv4 /16, IPv6 /32) that holds the most of it, if that one holds more
// than the newcomer's would with it. So connections that prove nothing,
// from however many networks, never keep a device of another network out
// while any of them holds more than that device's network would, and
// never cut a device for a network that would then hold as much as the
// device's. A setup channel's two ends, once joined, may hold at most a
// quarter. A room connection whose credential has checked out stands
// proven: proven ones may use whatever the others leave, and the last
// quarter is theirs alone.
enum class Standing : std::uint8_t {
    Unproven,
    Joined,
    Proven,
};

// The most a standing's connections may hold together: half and a quarter
// of the connections' part for the unproven and the joined, all of it for
// the proven.
std::size_t standing_memory(const Limits& limits, Standing standing) noexcept;

// What outlives connections, each in its own share of the budget.
enum class Kept : std::uint8_t {
    Rooms,   // the store's memory
    Tokens,  // remembered requester tokens
};

// Fixed costs, in bytes, of what the relay keeps for a client. The relay
// benchmark measures each (Relay_IdleConnections, Relay_Rooms,
// Relay_ConnectionStates); these are its figures rounded up, so that the
// booked sum stays above the memory really used.
//
// Each accepted socket's kernel buffers are fixed at these sizes, so that
// what the kernel holds for a connection is known: the send buffer bounds
// what a client that doesn't read parks there, the receive buffer what a
// client's sending parks. The kernel lets a buffer hold twice the size set
// (its records of the data included): that is what is booked.
inline constexpr std::size_t kSocketSendBuffer = 32u << 10;
inline constexpr std::size_t kSocketReceiveBuffer = 32u << 10;
inline constexpr std::size_t kSocketBuffersCost = 2 * (kSocketSendBuffer + kSocketReceiveBuffer);
// The relay's own memory for a connection in its costliest state that it
// admits: TLS (OpenSSL's state and record buffers and the stream's, in the
// middle of a handshake with the largest ClientHello taken or of a write
// the client doesn't take, or kept after a handshake), the WebSocket
// stream, the session and the hub's records of it.
inline constexpr std::size_t kConnectionStateCost = 128u << 10;
// A connection: its state and its socket's buffers.
inline constexpr std::size_t kConnectionCost = kConnectionStateCost + kSocketBuffersCost;
// What every admitted connection may hold of its own traffic without
// asking the budget again: the part of a message it is sending and what
// waits in its outgoing queue. Reserved at admission, so that a connection
// whose exchange stays within it is served however full the budget is.
inline constexpr std::size_t kConnectionAllowance = 32u << 10;
// What an admitted connection has booked before it uses anything.
inline constexpr std::size_t kConnectionAdmission = kConnectionCost + kConnectionAllowance;
// The most a new room takes of the store's memory: its record, its
// group's and its maker's shares' (see store.hpp's costs).
inline constexpr std::size_t kRoomCost = 1024;
// A setup channel's records.
inline constexpr std::size_t kChannelCost = 512;
// A remembered requester token: its nonce and record, its places in the
// order of forgetting and in its room's order (about 260 bytes measured),
// and its room's count and place among the rooms by weight (128 bytes a
// room that has any), so that a room of one token is covered too.
inline constexpr std::size_t kTokenCost = 384;
// A message's records beside its bytes: the shared buffer's header and its
// place in a queue or a channel's holding.
inline constexpr std::size_t kMessageCost = 256;

// The memory a buffer of n bytes takes from the allocator. glibc's malloc
// maps a block of 128 KiB or more on its own pages, with a 16-byte header:
// such a block is counted in whole pages. (A smaller one, from the heap,
// costs its header, which kMessageCost covers.)
inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kMappedFrom = 128u << 10;
inline constexpr std::size_t allocated(std::size_t n) noexcept {
    return n < kMappedFrom ? n : (n + 16 + kPage - 1) / kPage * kPage;
}

// What a message costs whoever holds it: its buffer as allocated and its
// records.
inline std::size_t message_cost(std::size_t capacity) noexcept { return allocated(capacity) + kMessageCost; }

// The per-address limits count an IPv4 address alone and an IPv6 address by
// its /64 network, the smallest block one subscriber is usually given. IPv4
// is kept in its IPv4-mapped IPv6 form.
using Address = std::array<std::uint8_t, 16>;
Address ipv4_address(const std::array<std::uint8_t, 4>& bytes) noexcept;
Address ipv6_address(const std::array<std::uint8_t, 16>& bytes) noexcept;
// The networks an address is counted in, for shares that hold across a
// subscriber's block: level 0 the address itself, level 1 its IPv4 /24 or
// IPv6 /48, level 2 its IPv4 /16 or IPv6 /32 (the bits past them zero).
inline constexpr int kNetworkLevels = 3;
Address network_of(const Address& address, int level) noexcept;
// A network's share of a per-address limit, as a multiple of the address's:
// its network 4 times it, its wide network 16 times (level 0 is the
// address's own).
inline constexpr std::size_t kNetworkShares = 4;
inline constexpr std::size_t kWideNetworkShares = 16;
std::size_t network_share(std::size_t per_address, int level) noexcept;
// The name of an address's network at a level, as the store's shares and
// the write limits count it: the level byte, then network_of(address,
// level).
using NetworkKey = std::array<std::uint8_t, 17>;
NetworkKey network_key(const Address& address, int level) noexcept;

// Which refused connections are told so. Telling costs the relay a whole
// TLS handshake and opening, so a wide network (IPv4 /16, IPv6 /32) is
// told at most once a second, and at most `at_once` refusals are told at
// a time; the rest are cut at once without a word. A network that opens
// again as soon as it is refused then costs the relay an accept each
// time, not a handshake. Thread-safe.
class Refusals {
public:
    // Wide networks remembered as told within the second, at most; while
    // that many are, no other is told.
    static constexpr std::size_t kTracked = 4'096;
    static constexpr std::uint64_t kEveryMs = 1'000;
    explicit Refusals(std::size_t at_once) : at_once_(at_once) {}
    // Whether to tell `from` it is refused; if so it counts as told at a
    // time until done().
    bool tell(const Address& from, std::uint64_t now_ms);
    void done();

private:
    const std::size_t at_once_;
    std::mutex mu_;
    std::size_t telling_ = 0;
    std::set<Address> told_;                              // wide networks told within the second
    std::deque<std::pair<std::uint64_t, Address>> when_;  // and when, oldest first
};

// The write limits (see Limits): for each address, each of its networks
// and each group, the time (ms) by which what it has written is paid off;
// a write is let through while that is at most a burst ahead. Entries paid
// off are let go; at most kTracked are kept, and while that many are owed
// no new writer is let through.
class WriteRates {
public:
    static constexpr std::size_t kTracked = 16'384;
    explicit WriteRates(const Limits& limits);
    // Whether the address (and, for a move, the group) may write now;
    // spend() counts a write made.
    bool allowed(const Address& from, std::uint64_t now_ms, const std::array<std::uint8_t, 32>* group = nullptr);
    void spend(const Address& from, std::uint64_t now_ms, const std::array<std::uint8_t, 32>* group = nullptr);

private:
    // A limit of none (0 a minute, or 0 at once) lets no write through;
    // one too large for the clock lets every write through.
    struct Rate {
        std::uint64_t every_ms = 0;  // one write's worth
        std::uint64_t burst_ms = 0;  // how far ahead it may run
        bool none = false;           // no write at all
    };
    static Rate rate(std::uint64_t span_ms, std::size_t per, std::size_t at_once);
    using Key = std::array<std::uint8_t, 33>;  // a network's key, or 0xFF and a group
    std::array<Key, kNetworkLevels + 1> keys(const Address& from, const std::array<std::uint8_t, 32>* group) const;
    bool fits(const Key& key, const Rate& rate, std::uint64_t now_ms) const;
    void prune(std::uint64_t now_ms);
    std::array<Rate, kNetworkLevels + 1> rates_{};  // the levels, then moves
    std::map<Key, std::uint64_t> paid_off_;
};

// Which limit a refused booking met.
enum class Spent : std::uint8_t {
    Nothing,  // booked
    Address,  // the address's share (or its connections)
    All,      // the whole budget (or the relay's connections)
};

class Account;

// Thread-safe: the hub books on its thread, each connection its own
// traffic on its strand and the queues it is sent to.
class Ledger {
public:
    explicit Ledger(const Limits& limits) : limits_(limits) {}

    // A new connection: counted as unproven, with its cost and allowance
    // booked, if the connection limits and the memory limits allow it;
    // else which limit refused it.
    //
    // When the connections' part, the unproven half or the relay's
    // connections are full, the oldest unproven connection of the wide
    // network holding most of the unproven half makes way, if that network
    // holds more than the newcomer's would with it: its account is closed
    // here (all it booked goes back) and told so, and the newcomer takes
    // its place.
    struct Admitted {
        Spent spent = Spent::Nothing;
        bool by_memory = false;    // else by the connection counts
        bool by_unproven = false;  // by the count of unproven ones of the address
        bool by_network = false;   // (with by_unproven) of one of its networks
    };
    Admitted admit(const Address& from);
    // The connection's end: its count, cost and allowance go back.
    void leave(const Address& from, Standing standing = Standing::Unproven);

    // Books n bytes for connections of a standing if they fit under the
    // memory limits (the address's share, the connections' part and the
    // standing's).
    Spent take(const Address& from, std::size_t n, Standing standing = Standing::Unproven);
    void give(const Address& from, std::size_t n, Standing standing = Standing::Unproven);

    // Books n bytes of what outlives connections in its share, if they fit
    // under its limits in all and for the address; gives them back.
    Spent keep(Kept what, const Address& from, std::size_t n);
    void let_go(Kept what, const Address& from, std::size_t n);

    // What connections hold (of their part of the budget).
    std::size_t held() const;
    std::size_t held_by(const Address& from) const;
    // What is kept in a share.
    std::size_t kept(Kept what) const;
    std::size_t kept_by(Kept what, const Address& from) const;
    // Everything booked.
    std::size_t all() const;
    // What connections of a standing hold.
    std::size_t held(Standing standing) const;
    std::size_t connections() const;
    std::size_t connections_from(const Address& from) const;
    // Unproven connections from the address, or from its network at
    // `level` (see network_of).
    std::size_t unproven_from(const Address& from, int level = 0) const;
    // What unproven connections of the address's wide network hold.
    std::size_t unproven_held_by_network(const Address& from) const;
    const Limits& limits() const noexcept { return limits_; }

private:
    friend class Account;
    struct Count {
        std::size_t connections = 0;
        std::size_t held = 0;
    };
    // A wide network's part of the unproven half: what it holds there, and
    // its unproven connections' accounts by age (the oldest first).
    struct Wide {
        std::size_t held = 0;
        std::map<std::uint64_t, Account*> accounts;
    };
    // Checks the admission's limits and books it; Spent::Nothing when it
    // did.
    Admitted admit_locked(const Address& from);
    void leave_locked(const Address& from, Standing standing);
    Spent take_locked(const Address& from, std::size_t n, Standing standing);
    void give_locked(const Address& from, std::size_t n, Standing standing);
    void drop_if_empty(std::map<Address, Count>::iterator it);
    // An unproven connection more or less, from the address, on every level.
    void count_unproven(const Address& from, bool more);
    // Changes the record of the wide network of `from` (what it holds of
    // the unproven half, its accounts), and with it its place among the
    // heaviest.
    void change_wide(const Address& from, const std::function<void(Wide&)>& change);
    void enlist(Account* account);
    void unlist(Account* account);
    // The account that makes way for a newcomer from `from`, or none.
    Account* make_way_for(const Address& from);
    static std::size_t index(Standing s) noexcept { return static_cast<std::size_t>(s); }

    const Limits limits_;
    const std::size_t connection_memory_ = connection_memory(limits_);
    const std::array<std::size_t, 3> standing_memory_ = {standing_memory(limits_, Standing::Unproven),
                                                         standing_memory(limits_, Standing::Joined),
                                                         standing_memory(limits_, Standing::Proven)};
    mutable std::mutex mu_;
    std::map<Address, Count> by_address_;
    // Unproven connections by network_of(address, level), one map a level.
    std::array<std::map<Address, std::size_t>, kNetworkLevels> unproven_;
    // Wide networks with unproven connections or holdings, and by weight:
    // what each holds, then the age of its oldest unproven connection
    // (older first among equals), heaviest last.
    std::map<Address, Wide> wide_;
    std::set<std::tuple<std::size_t, std::uint64_t, Address>> heaviest_;
    std::uint64_t serial_ = 0;
    std::size_t connections_ = 0;
    std::size_t held_ = 0;
    std::array<std::size_t, 3> held_by_standing_{};
    // One share of what outlives connections.
    struct Share {
        std::size_t held = 0;
        std::map<Address, std::size_t> by_address;
    };
    std::array<Share, 2> kept_;
    Share& share(Kept what) noexcept { return kept_[static_cast<std::size_t>(what)]; }
    const Share& share(Kept what) const noexcept { return kept_[static_cast<std::size_t>(what)]; }
};

// One admitted connection's own traffic: what it uses of its allowance, and
// beyond the allowance what it has booked on the ledger, in the part of its
// standing. Thread-safe: a take or give that stays within the allowance
// books nothing on the ledger and takes no lock (its connection's reads
// and writes, on the network threads, don't wait on each other's); one
// past it books under the ledger's lock. Once closed it gives everything
// back, its admission included, and books nothing more.
class Account {
public:
    // For a connection that `ledger` admitted from `from` (unproven).
    Account(std::shared_ptr<Ledger> ledger, const Address& from);
    ~Account() { close(); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Closed accounts book nothing: every take is refused.
    Spent take(std::size_t n);
    void give(std::size_t n);
    void close();
    // What to do when the account is closed to make way for a newcomer
    // (called without the ledger's lock, from the newcomer's admission):
    // cut the connection at once, as nothing it holds is booked any more.
    void on_made_way(std::function<void()> cut);
    // Whether it was closed to make way.
    bool made_way() const;

    // Moves everything the connection has booked (its admission included),
    // and with `with` that connection's too, into the part of `standing`,
    // if that part can take it all; else nothing moves. (A move to proven
    // always fits: the proven may use the whole connections' part.)
    Spent stand(Standing standing, Account* with = nullptr);

    std::size_t used() const;
    Standing standing() const;
    const Address& from() const noexcept { return from_; }

private:
    // What it has booked on the ledger: its admission and its use beyond
    // the allowance.
    std::size_t booked_locked() const noexcept;
    bool closed() const noexcept { return (used_.load() & kClosed) != 0; }

    // Gives back everything booked, admission included (the ledger's lock
    // held).
    void close_locked();

    std::shared_ptr<Ledger> ledger_;
    const Address from_;
    // What it uses of its own traffic, with kClosed set once it is closed
    // (one word, so that a take within the allowance sees a close). Past
    // the allowance it changes only under the ledger's lock.
    static constexpr std::size_t kClosed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
    std::atomic<std::size_t> used_{0};
    Standing standing_ = Standing::Unproven;
    bool made_way_ = false;
    std::uint64_t serial_ = 0;  // its place in its wide network's order
    std::function<void()> cut_;
    friend class Ledger;
};

}  // namespace relvo_relay
