// What a client's TLS ClientHello may make the relay hold. OpenSSL sizes
// its buffers by the lengths a hello declares and keeps some of what it
// parses from it for the connection's life, so the relay looks before
// OpenSSL does: the first record's header and the hello's are peeked from
// the socket, and a hello that wouldn't fit in that one record of at most
// kLargestHelloRecord bytes is refused without a handshake; then the hello
// OpenSSL has split up is checked by a ClientHello callback, which refuses
// what the relay has no use for and OpenSSL would keep (a status_request
// that names responders or carries extensions: the relay staples nothing;
// certificate authorities: it asks for no client certificate), lists
// longer than any client needs, more extensions than any client sends
// (every one counted, known to OpenSSL or not: a message callback sees the
// whole hello first), a hello that doesn't offer TLS 1.3 (the one version
// the relay speaks), and one without a key share for a group the relay
// offers, which would make it ask for a second hello, one that would come
// past the look at the first record.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace relvo_relay {

// A record header (5 bytes) and a handshake message header (4).
inline constexpr std::size_t kHelloHead = 9;
// The largest first record taken: the whole ClientHello, its header
// included. Clients send well under 2 KiB, post-quantum key shares
// included.
inline constexpr std::size_t kLargestHelloRecord = 8192;

enum class HelloStart : std::uint8_t {
    Take,    // a ClientHello that fits its first record, within the limit
    Wait,    // what has come so far may begin one: look again
    Refuse,  // anything else
};

// What the first bytes say, and once taken, the first record's size with
// its header (at most kLargestHelloRecord + 5): the bytes to wait for
// before the handshake starts.
struct FirstRecord {
    HelloStart start = HelloStart::Wait;
    std::size_t size = 0;
};

// The first bytes a client sent, as many as have come (those past
// kHelloHead are not looked at).
FirstRecord first_record(std::span<const std::uint8_t> peeked) noexcept;

// Installs the ClientHello callback on the relay's TLS context (and the
// callback that tells of a server's flight, below).
void check_client_hellos(SSL_CTX* ctx);

// Calls `made` once, on the thread making the handshake, when the
// server's flight is made (its Finished written): from then on the
// handshake waits on its client. `made` must outlive the handshake (or be
// set back to none).
void when_flight_made(SSL* ssl, std::function<void()>* made);

}  // namespace relvo_relay
