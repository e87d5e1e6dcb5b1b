// What the relay lets any one client, and all of them together, cost it:
// the limits an operator sets (each one a command-line option), the source
// address the per-address limits are counted by, and the one ledger of
// connections and held bytes that every limit reads.
//
// Held bytes are the bytes of clients' messages that the relay keeps in its
// own memory: messages held for a setup channel's end that hasn't come,
// messages waiting in a connection's outgoing queue, and the part of a
// message read so far. Each is counted against the address of the
// connection that keeps them there (the sender for a setup channel and a
// partial message, the receiver for an outgoing queue).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace relvo_relay {

struct Limits {
    // Held bytes, in all and per source address.
    std::size_t held_bytes = 64u << 20;
    std::size_t held_bytes_per_address = 16u << 20;
    // Open connections (from the TCP accept on), in all and per address.
    std::size_t connections = 20'000;
    std::size_t connections_per_address = 64;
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
};

// The per-address limits count an IPv4 address alone and an IPv6 address by
// its /64 network, the smallest block one subscriber is usually given. IPv4
// is kept in its IPv4-mapped IPv6 form.
using Address = std::array<std::uint8_t, 16>;
Address ipv4_address(const std::array<std::uint8_t, 4>& bytes) noexcept;
Address ipv6_address(const std::array<std::uint8_t, 16>& bytes) noexcept;

// Thread-safe: the hub books setup holdings under the server's lock, each
// connection its queue and partial message on its own strand.
class Ledger {
public:
    explicit Ledger(const Limits& limits) : limits_(limits) {}

    // A new connection, counted if both connection limits allow it.
    bool admit(const Address& from);
    void leave(const Address& from);

    // Books n held bytes if they fit under both byte limits.
    bool take(const Address& from, std::size_t n);
    // Books n held bytes whatever the limits say: the small amounts a
    // connection may always have (see the server), which the limits must
    // still see.
    void force(const Address& from, std::size_t n);
    void give(const Address& from, std::size_t n);

    std::size_t held() const;
    std::size_t held_by(const Address& from) const;
    std::size_t connections() const;
    std::size_t connections_from(const Address& from) const;
    const Limits& limits() const noexcept { return limits_; }

private:
    struct Count {
        std::size_t connections = 0;
        std::size_t held = 0;
    };
    void drop_if_empty(std::map<Address, Count>::iterator it);

    const Limits limits_;
    mutable std::mutex mu_;
    std::map<Address, Count> by_address_;
    std::size_t connections_ = 0;
    std::size_t held_ = 0;
};

}  // namespace relvo_relay
