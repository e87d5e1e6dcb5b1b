// Floods of what a TLS client can make the relay hold before and around
// its WebSocket, for the relay's load tests and its benchmark: ClientHellos
// that declare or carry large extensions, completed handshakes kept open in
// setup channels, and clients that don't read what is sent to them. These
// clients are raw OpenSSL over blocking sockets (with timeouts), each from
// a loopback source address of its own (127.7.x.y), so that they can send
// what a well-made client wouldn't; the few WebSocket frames they send are
// made here. Needs OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relvo_relay_testing {

// The n-th flood address.
inline std::string flood_address(int n) {
    return "127.7." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// A blocking TCP connection to the relay from `from`, its reads and writes
// bounded by `timeout`; -1 if it can't be made. A receive buffer set before
// the connection is made (`receive_buffer`, 0: the system's) is what the
// client offers from the first.
inline int tcp_to_relay(const std::string& from, std::uint16_t port, int receive_buffer = 0,
                        std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the relay has ended the connection (closed or reset it), waiting
// at most `wait`.
inline bool ended_by_relay(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

// What a ClientHello carries beyond OpenSSL's own: a status_request naming
// this many OCSP responders (by a key hash of 8 bytes: 14 bytes each), and
// an extension the relay doesn't know of this many bytes (to make a hello
// as large as the relay takes).
struct HelloShape {
    std::size_t responders = 0;
    std::size_t filler = 0;
    std::size_t unknown = 0;  // empty extensions of types nobody knows
};

// The shape of the largest hello the relay takes: the filler brings
// OpenSSL's hello of about 300 bytes to some 7.5 KB.
inline constexpr HelloShape kLargestAdmittedHello{0, 7200};

class TlsClients {
public:
    explicit TlsClients(HelloShape shape) : shape_(shape), filler_(shape.filler, 0x5a) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a relay that
        // ends a connection a client is still writing to must not end the
        // client's process.
        std::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        if (shape.filler > 0) {
            SSL_CTX_add_client_custom_ext(
                ctx_, kFillerType,
                [](SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void* arg) -> int {
                    const auto* f = static_cast<const std::vector<unsigned char>*>(arg);
                    *out = f->data();
                    *outlen = f->size();
                    return 1;
                },
                nullptr, &filler_, nullptr, nullptr);
        }
        for (std::size_t i = 0; i < shape.unknown; ++i) {
            SSL_CTX_add_client_custom_ext(
                ctx_, static_cast<unsigned>(kUnknownFrom + i),
                [](SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void*) -> int {
                    *out = nullptr;
                    *outlen = 0;
                    return 1;
                },
                nullptr, nullptr, nullptr, nullptr);
        }
    }
    ~TlsClients() { SSL_CTX_free(ctx_); }
    TlsClients(const TlsClients&) = delete;
    TlsClients& operator=(const TlsClients&) = delete;

    // An SSL for a connection, with the hello's shape.
    SSL* make(int fd) const {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (shape_.responders > 0) {
            STACK_OF(OCSP_RESPID)* ids = sk_OCSP_RESPID_new_null();
            for (std::size_t i = 0; i < shape_.responders; ++i) {
                // byKey [2] EXPLICIT OCTET STRING, 8 bytes.
                unsigned char der[12] = {0xa2, 0x0a, 0x04, 0x08};
                for (int b = 0; b < 8; ++b) der[4 + b] = static_cast<unsigned char>(i >> (8 * (b % 4)));
                const unsigned char* p = der;
                sk_OCSP_RESPID_push(ids, d2i_OCSP_RESPID(nullptr, &p, sizeof der));
            }
            SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
            SSL_set_tlsext_status_ids(ssl, ids);
        }
        if (fd >= 0) SSL_set_fd(ssl, fd);
        return ssl;
    }

    // The first flight of such a client (its ClientHello records), as it
    // would send it.
    std::vector<unsigned char> hello() const {
        SSL* ssl = make(-1);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BIO_pending(out)));
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        SSL_free(ssl);
        return bytes;
    }

private:
    static constexpr unsigned kFillerType = 0x4242;
    static constexpr unsigned kUnknownFrom = 0x5000;
    HelloShape shape_;
    std::vector<unsigned char> filler_;
    SSL_CTX* ctx_ = nullptr;
};

// One raw TLS connection, and its WebSocket once upgraded.
class TlsConnection {
public:
    // Connected and handshaken, or null when the relay refused it (or the
    // connection failed).
    static std::unique_ptr<TlsConnection> open(const TlsClients& clients, const std::string& from,
                                               std::uint16_t port, int receive_buffer = 0) {
        const int fd = tcp_to_relay(from, port, receive_buffer);
        if (fd < 0) return nullptr;
        auto c = std::unique_ptr<TlsConnection>(new TlsConnection(fd, clients.make(fd)));
        if (SSL_connect(c->ssl_) != 1) return nullptr;
        return c;
    }
    ~TlsConnection() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    int fd() const noexcept { return fd_; }

    // Sends bytes as they are; false once the connection is gone.
    bool send(const void* data, std::size_t n) { return write(data, n); }

    // Sends an opening request (header only) and reads the response's
    // head: its status line, or empty when the relay ended the connection
    // without one.
    std::string request(const std::string& head) {
        if (!write(head.data(), head.size())) return {};
        std::string response;
        char c;
        while (response.size() < 4096 && !response.ends_with("\r\n\r\n")) {
            if (SSL_read(ssl_, &c, 1) != 1) break;
            response.push_back(c);
        }
        return response.substr(0, response.find("\r\n"));
    }

    // The WebSocket opening handshake on `target`: true once the relay has
    // answered 101.
    bool upgrade(const std::string& target) {
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write(request.data(), request.size())) return false;
        std::string response;
        char c;
        while (response.size() < 4096 && !response.ends_with("\r\n\r\n")) {
            if (SSL_read(ssl_, &c, 1) != 1) return false;
            response.push_back(c);
        }
        return response.starts_with("HTTP/1.1 101");
    }

    // One client frame (final, masked with a zero key): binary (0x2) or a
    // ping (0x9).
    bool frame(std::uint8_t opcode, const std::vector<unsigned char>& payload) {
        std::vector<unsigned char> f = {static_cast<unsigned char>(0x80 | opcode)};
        const std::size_t n = payload.size();
        if (n < 126) {
            f.push_back(static_cast<unsigned char>(0x80 | n));
        } else if (n < 65536) {
            f.insert(f.end(), {0x80 | 126, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
        } else {
            f.push_back(0x80 | 127);
            for (int b = 7; b >= 0; --b) f.push_back(static_cast<unsigned char>(n >> (8 * b)));
        }
        f.insert(f.end(), 4, 0);
        f.insert(f.end(), payload.begin(), payload.end());
        return write(f.data(), f.size());
    }

private:
    TlsConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    bool write(const void* data, std::size_t n) {
        std::size_t written = 0;
        return SSL_write_ex(ssl_, data, n, &written) == 1 && written == n;
    }
    int fd_;
    SSL* ssl_;
};

inline std::string setup_target(int pair) {
    unsigned char id[16];
    RAND_bytes(id, sizeof id);
    id[0] = static_cast<unsigned char>(pair);
    static const char* hex = "0123456789abcdef";
    std::string out = "/setup/";
    for (unsigned char b : id) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out + "?single=true";
}

// Waits (on a flood's own thread) until the file `stop` exists.
inline void hold_until(const std::filesystem::path& stop, std::chrono::seconds at_most = std::chrono::seconds(200)) {
    std::ofstream(stop.string() + ".sent") << "sent\n";
    const auto end = std::chrono::steady_clock::now() + at_most;
    while (!std::filesystem::exists(stop) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A ClientHello's first flight with its key_share extension emptied (no key
// share at all): a TLS 1.3 server that takes it asks for a second hello.
// Test code on bytes OpenSSL made; a hello it can't walk comes back as is.
inline std::vector<unsigned char> without_key_shares(std::vector<unsigned char> hello) {
    const auto u16 = [&](std::size_t at) { return std::size_t{hello[at]} << 8 | hello[at + 1]; };
    if (hello.size() < 9 + 34) return hello;
    std::size_t at = 9 + 34;
    at += 1 + hello[at];        // session id
    if (at + 2 > hello.size()) return hello;
    at += 2 + u16(at);          // cipher suites
    if (at + 1 > hello.size()) return hello;
    at += 1 + hello[at];        // compression methods
    if (at + 2 > hello.size()) return hello;
    const std::size_t extensions = at;
    at += 2;
    while (at + 4 <= hello.size()) {
        const std::size_t type = u16(at), len = u16(at + 2);
        if (type == 51 && len >= 2) {  // key_share: its list made empty
            const std::size_t cut = len - 2;
            hello.erase(hello.begin() + static_cast<long>(at + 6), hello.begin() + static_cast<long>(at + 4 + len));
            hello[at + 2] = 0, hello[at + 3] = 2, hello[at + 4] = 0, hello[at + 5] = 0;
            const auto shrink = [&](std::size_t pos, std::size_t bytes) {
                std::size_t v = 0;
                for (std::size_t b = 0; b < bytes; ++b) v = v << 8 | hello[pos + b];
                v -= cut;
                for (std::size_t b = bytes; b-- > 0; v >>= 8) hello[pos + b] = static_cast<unsigned char>(v);
            };
            shrink(3, 2);
            shrink(6, 3);
            shrink(extensions, 2);
            return hello;
        }
        at += 4 + len;
    }
    return hello;
}

// First hellos that would need a second (no key share), from each of
// `addresses` addresses `per_address` of them: each that the relay answers
// rather than ending goes on with the start of a second hello declaring
// 131,392 bytes, 96 KiB of it sent in records of 16 KiB, and is held until
// `stop`. How many the relay ended at once (without answering), and how
// many it answered (with a retry, or anything else).
struct RetryFlood {
    int opened = 0;
    int refused = 0;
    int answered = 0;
};

inline RetryFlood retry_hellos(std::uint16_t port, int addresses, int per_address,
                               const std::filesystem::path* stop = nullptr) {
    const auto first = without_key_shares(TlsClients(HelloShape{}).hello());
    std::vector<unsigned char> second = {0x16, 0x03, 0x03, 0x40, 0x00, 0x01, 0x02, 0x01, 0x40};
    second.resize(5 + 0x4000, 0x61);
    RetryFlood out;
    std::vector<int> fds;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
            const int fd = tcp_to_relay(flood_address(a), port, 0, std::chrono::seconds(5));
            if (fd < 0) continue;
            ++out.opened;
            if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
                ::close(fd);
                continue;
            }
            unsigned char head[5];
            if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head) || head[0] == 21) {
                // Closed, or an alert: refused before any retry.
                ++out.refused;
                ::close(fd);
                continue;
            }
            ++out.answered;
            // The rest of the records of the second hello: continuation.
            bool sent = ::send(fd, second.data(), second.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(second.size());
            std::vector<unsigned char> more = {0x16, 0x03, 0x03, 0x40, 0x00};
            more.resize(5 + 0x4000, 0x62);
            for (int r = 0; r < 5 && sent; ++r) {
                sent = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(more.size());
            }
            fds.push_back(fd);
        }
    }
    if (stop) hold_until(*stop);
    for (int fd : fds) ::close(fd);
    return out;
}

// Opening requests whose body never ends: from `addresses` addresses,
// `connections` in all, each (on a thread of its own) sending the header
// and then body bytes in pieces of 64 KiB until it has sent `each` bytes
// or the relay has ended it. The body: "chunked", a chunk-size line that
// never ends (a chunk extension); "trailer", a last chunk and a trailer
// field that never ends. How many bytes of body the most any one sent.
inline std::size_t bodies_that_never_end(std::uint16_t port, const std::string& kind, int addresses,
                                         int connections, std::size_t each,
                                         const std::filesystem::path* stop = nullptr) {
    const TlsClients clients(HelloShape{});
    std::atomic<std::size_t> most = 0;
    {
        std::vector<std::jthread> senders;
        for (int c = 0; c < connections; ++c) {
            senders.emplace_back([&, c] {
                auto conn = TlsConnection::open(clients, flood_address(c % addresses), port);
                if (!conn) return;
                std::string head =
                    "GET /v3/room/00000000000000000000000000000000?role=signer HTTP/1.1\r\nHost: localhost\r\n"
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nTransfer-Encoding: chunked\r\n\r\n";
                head += kind == "chunked" ? "1;x=" : "0\r\nX-Trailer: ";
                std::size_t sent = 0;
                if (conn->send(head.data(), head.size())) {
                    const std::vector<unsigned char> piece(64 * 1024, 'a');
                    while (sent < each && conn->send(piece.data(), piece.size())) sent += piece.size();
                }
                std::size_t seen = most.load();
                while (sent > seen && !most.compare_exchange_weak(seen, sent)) {
                }
            });
        }
    }
    if (stop) hold_until(*stop);
    return most;
}

// Hellos that declare more than they send: from each of `addresses`
// addresses, `per_address` connections whose first 9 bytes are a record
// header and a ClientHello header declaring 131,396 bytes (the most
// OpenSSL takes), and then nothing. How many were opened (those the relay
// cut before their head went out among them, as ended at once) and ended,
// and how long the relay took to end the slowest of them (measured from
// when all were open; none if some weren't ended within `wait`).
struct DeclaredFlood {
    int opened = 0;
    int ended = 0;
    std::chrono::milliseconds slowest{0};
};

inline DeclaredFlood declared_hellos(std::uint16_t port, int addresses, int per_address,
                                     std::chrono::seconds wait, const std::filesystem::path* stop = nullptr) {
    static constexpr unsigned char kHead[9] = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x02, 0x01, 0x44};
    DeclaredFlood out;
    std::vector<int> fds;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
            const int fd = tcp_to_relay(flood_address(a), port);
            if (fd < 0) continue;
            if (::send(fd, kHead, sizeof kHead, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kHead)) {
                fds.push_back(fd);
            } else {
                // Nine bytes into an empty buffer fail only on a reset: the
                // relay refused it and cut it before the head went out.
                ++out.opened;
                ++out.ended;
                ::close(fd);
            }
        }
    }
    out.opened += static_cast<int>(fds.size());
    const auto began = std::chrono::steady_clock::now();
    std::vector<bool> done(fds.size(), false);
    while (out.ended < out.opened && std::chrono::steady_clock::now() - began < wait) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!done[i] && ended_by_relay(fds[i], std::chrono::milliseconds(0))) {
                done[i] = true;
                ++out.ended;
                out.slowest = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop) hold_until(*stop);
    for (int fd : fds) ::close(fd);
    return out;
}

// Clients that offer TLS 1.2 alone and, once such a handshake completes,
// ask to renegotiate with a ClientHello of about 130 KB, of which they send
// only the first record (16 KiB): a relay that took the handshake would
// buffer the hello's declared length and wait for the rest. From each of
// `addresses` addresses `per_address` of them; how many were opened, how
// many the relay refused in their first handshake, and how many it ended
// after the renegotiation's first record within `wait`.
struct RenegotiationFlood {
    int opened = 0;
    int refused = 0;
    int renegotiated = 0;
    int ended = 0;
};

inline RenegotiationFlood renegotiating_hellos(std::uint16_t port, int addresses, int per_address,
                                               std::chrono::seconds wait,
                                               const std::filesystem::path* stop = nullptr) {
    static const std::vector<unsigned char> filler(65'000, 0x5b);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Two extensions of filler, in the renegotiation's hello only (the
    // connection's app data marks it).
    for (const unsigned type : {0xfe01u, 0xfe02u}) {
        SSL_CTX_add_client_custom_ext(
            ctx, type,
            [](SSL* ssl, unsigned, const unsigned char** out, size_t* outlen, int*, void*) -> int {
                if (SSL_get_app_data(ssl) == nullptr) return 0;
                *out = filler.data();
                *outlen = filler.size();
                return 1;
            },
            nullptr, nullptr, nullptr, nullptr);
    }
    RenegotiationFlood out;
    std::vector<std::pair<int, SSL*>> held;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
            const int fd = tcp_to_relay(flood_address(a), port, 0, std::chrono::seconds(10));
            if (fd < 0) continue;
            ++out.opened;
            SSL* ssl = SSL_new(ctx);
            SSL_set_tlsext_host_name(ssl, "localhost");
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) {
                ++out.refused;
                SSL_free(ssl);
                ::close(fd);
                continue;
            }
            // The renegotiation's records go to memory (the reading side
            // stays on the socket, which no longer blocks), and only the
            // first of them to the relay.
            BIO* records = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, records);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            SSL_set_app_data(ssl, ssl);
            if (SSL_renegotiate(ssl) == 1) SSL_do_handshake(ssl);
            char* data = nullptr;
            const long n = BIO_get_mem_data(records, &data);
            if (n >= 5) {
                const auto first = std::min<std::size_t>(
                    static_cast<std::size_t>(n),
                    5 + (std::size_t{static_cast<unsigned char>(data[3])} << 8 | static_cast<unsigned char>(data[4])));
                if (::send(fd, data, first, MSG_NOSIGNAL) == static_cast<ssize_t>(first)) ++out.renegotiated;
            }
            held.emplace_back(fd, ssl);
        }
    }
    const auto began = std::chrono::steady_clock::now();
    std::vector<bool> done(held.size(), false);
    while (out.ended < static_cast<int>(held.size()) && std::chrono::steady_clock::now() - began < wait) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!done[i] && ended_by_relay(held[i].first, std::chrono::milliseconds(0))) {
                done[i] = true;
                ++out.ended;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop) hold_until(*stop);
    for (auto& [fd, ssl] : held) {
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);
    return out;
}

// Handshakes with hellos of a shape, from each of `addresses` addresses
// `per_address` of them; with `keep`, each that completes opens a setup
// channel (two at a time take one, so that both ends have joined) and is
// held until `stop` (the flood goes on meanwhile: hold_until). How many
// completed and how many opened their WebSocket.
struct HandshakeFlood {
    int tried = 0;
    int handshaken = 0;
    int upgraded = 0;
};

inline HandshakeFlood handshakes(std::uint16_t port, HelloShape shape, int addresses, int per_address, bool keep,
                                 const std::filesystem::path* stop = nullptr) {
    const TlsClients clients(shape);
    HandshakeFlood out;
    std::vector<std::unique_ptr<TlsConnection>> kept;
    std::string waiting;  // a channel with one end
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
            ++out.tried;
            auto c = TlsConnection::open(clients, flood_address(a), port);
            if (!c) continue;
            ++out.handshaken;
            if (!keep) continue;
            const std::string target = waiting.empty() ? setup_target(i) : waiting;
            if (c->upgrade(target)) {
                ++out.upgraded;
                waiting = waiting.empty() ? target : std::string();
            }
            kept.push_back(std::move(c));
        }
    }
    if (stop) hold_until(*stop);
    return out;
}

// Hellos held unfinished: from each address `per_address` connections send
// the first flight of a client with the shape, and nothing more, until
// `stop`.
inline int unfinished_handshakes(std::uint16_t port, HelloShape shape, int addresses, int per_address,
                                 const std::filesystem::path* stop = nullptr) {
    const auto hello = TlsClients(shape).hello();
    std::vector<int> fds;
    for (int a = 0; a < addresses; ++a) {
        for (int i = 0; i < per_address; ++i) {
            const int fd = tcp_to_relay(flood_address(a), port);
            if (fd < 0) continue;
            if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
                fds.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }
    const int opened = static_cast<int>(fds.size());
    if (stop) hold_until(*stop);
    for (int fd : fds) ::close(fd);
    return opened;
}

// A socket of the relay's, from /proc/net/tcp: its state and the bytes in
// its send queue.
struct RelaySocket {
    int state = 0;  // 1 established, 4 FIN-WAIT-1, ...
    std::size_t send_queue = 0;
};

// The relay's sockets on `port`, from /proc/net/tcp and tcp6: those whose
// local address and port are one its listeners have (a listener on a
// wildcard address stands for every address of its family). A client
// socket elsewhere that happens to have the same port number, on another
// loopback address, is not the relay's.
inline std::vector<RelaySocket> relay_sockets(std::uint16_t port) {
    struct Row {
        std::string address;  // as the file has it, in hexadecimal
        unsigned port = 0;
        int state = 0;
        std::size_t send_queue = 0;
    };
    std::vector<RelaySocket> out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(file);
        std::string line;
        std::getline(tcp, line);
        std::vector<Row> rows;
        while (std::getline(tcp, line)) {
            // "  n: LOCAL:PORT REMOTE:PORT ST TXQ:RXQ ..."
            char local[64], remote[64];
            unsigned state = 0;
            unsigned long txq = 0, rxq = 0;
            if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &txq, &rxq) != 5) {
                continue;
            }
            const char* colon = std::strchr(local, ':');
            if (!colon) continue;
            rows.push_back({std::string(static_cast<const char*>(local), colon), static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 16)),
                            static_cast<int>(state), txq});
        }
        constexpr int kListening = 10;
        std::vector<std::string> listening;
        for (const Row& r : rows)
            if (r.state == kListening && r.port == port) listening.push_back(r.address);
        const auto relays = [&](const std::string& address) {
            return std::ranges::any_of(listening, [&](const std::string& l) {
                return l == address || l.find_first_not_of('0') == std::string::npos;
            });
        };
        for (const Row& r : rows) {
            if (r.state != kListening && r.port == port && relays(r.address)) {
                out.push_back({r.state, r.send_queue});
            }
        }
    }
    return out;
}

// Clients that don't read, closed by the relay and replaced: `rounds`
// times, `pairs` setup channels from `addresses` addresses, one end of
// each sending `messages` of 256 KiB to the other, which reads nothing
// (its receive buffer small); once every reader is ended by the relay (or
// `wait` has passed) the round's connections close and the next round
// begins. With `ping`, each reader sends a ping once the messages are
// sent. Meanwhile the largest send queue of the relay's sockets is
// sampled; after each round, the relay's sockets left holding data for a
// client it has let go (closing, with more in their queue than the FIN)
// are counted.
struct NonReadingFlood {
    int readers = 0;
    int ended = 0;
    std::chrono::milliseconds slowest{0};  // from the last message sent to the reader's end
    std::size_t largest_send_queue = 0;
    std::size_t orphans_with_data = 0;  // the most after any round
};

inline NonReadingFlood non_reading(std::uint16_t port, int rounds, int pairs, int addresses, int messages, bool ping,
                                   std::chrono::seconds wait) {
    const TlsClients clients(HelloShape{});
    NonReadingFlood out;
    const std::vector<unsigned char> message(256 * 1024, 0x33);
    std::atomic<bool> sampling = true;
    std::atomic<std::size_t> largest = 0;
    std::jthread sampler([&] {
        while (sampling) {
            for (const auto& s : relay_sockets(port)) {
                std::size_t seen = largest.load();
                while (s.send_queue > seen && !largest.compare_exchange_weak(seen, s.send_queue)) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::unique_ptr<TlsConnection>> senders, readers;
        for (int p = 0; p < pairs; ++p) {
            const std::string target = setup_target(p);
            const std::string from = flood_address(p % addresses);
            auto reader = TlsConnection::open(clients, from, port, 4096);
            auto sender = TlsConnection::open(clients, from, port);
            if (!reader || !sender || !reader->upgrade(target) || !sender->upgrade(target)) continue;
            readers.push_back(std::move(reader));
            senders.push_back(std::move(sender));
        }
        // Each sender's messages go out on a thread of its own: a sender
        // whose reader has gone stops being read too.
        {
            std::vector<std::jthread> sending;
            for (auto& s : senders) {
                sending.emplace_back([&, c = s.get()] {
                    for (int m = 0; m < messages; ++m)
                        if (!c->frame(0x2, message)) break;
                });
            }
        }
        const auto sent = std::chrono::steady_clock::now();
        if (ping)
            for (auto& reader : readers) reader->frame(0x9, {'p'});
        out.readers += static_cast<int>(readers.size());
        std::vector<bool> done(readers.size(), false);
        int ended = 0;
        while (ended < static_cast<int>(readers.size()) && std::chrono::steady_clock::now() - sent < wait) {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                if (!done[i] && ended_by_relay(readers[i]->fd(), std::chrono::milliseconds(0))) {
                    done[i] = true;
                    ++ended;
                    out.slowest = std::max(out.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - sent));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        out.ended += ended;
        // The relay has let these readers go (or the time is up): whatever
        // it still holds for them stays in the kernel as long as they hold
        // on, unless it went with the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::size_t orphans = 0;
        for (const auto& s : relay_sockets(port))
            if (s.state != 1 && s.send_queue > 1) ++orphans;
        out.orphans_with_data = std::max(out.orphans_with_data, orphans);
    }
    sampling = false;
    sampler.join();
    out.largest_send_queue = largest;
    return out;
}

}  // namespace relvo_relay_testing
