// The app on the real panel socket: the test's peer program connected to
// the panel (in the group the panel takes for the app's), framing what
// the test sends and unframing what the panel sends back. Ended by its pid.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "processes.hpp"
#include "relvo_mac/frames/frames.hpp"
#include "relvo_mac/panel/panel.hpp"
#include "relvo_mac/xpc/connection.hpp"
#include "socket_pair.hpp"

namespace relvo_mac::test {

// A panel listener bound at the path.
inline std::optional<xpc::Connection> panel_listener(const std::string& path) {
    // Held by an owner from the start, so each early return closes it. A failed socket() leaves
    // -1, which bind refuses, so the check there covers both.
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly shorter, to leave room for the NUL strcpy adds: with the 108 bytes Linux has here,
    // a path may be 107 long.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::strcpy(addr.sun_path, path.c_str());
    // Binding fails if the path already exists, so each listener needs a fresh one.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    if (::listen(fd.get(), 8) != 0) return std::nullopt;
    return xpc::Connection::mach_service_listener(std::move(fd));
}

// Everything read lands in one buffer: fill() appends to it and next() takes one whole frame off
// the front, so bytes of a following frame wait there for the next call.
class App {
public:
    explicit App(const std::string& socket) : child_({RELVO_MAC_TEST_PEER, "connect", socket}, true) {}

    // A frame is the body's length as four big-endian bytes, then the body: a one-byte body goes
    // out as 00 00 00 01 and that byte. A failed write marks the test failed but returns only from
    // here, so the caller carries on.
    void send(const crypto::Bytes& body) {
        auto out = u32_be(static_cast<std::uint32_t>(body.size()));
        crypto::append(out, body);
        ASSERT_TRUE(write_pipe(child_.input.get(), out));
    }
    // Adds no length, so the test can send a partial or malformed frame.
    void send_raw(const crypto::Bytes& bytes) { ASSERT_TRUE(write_pipe(child_.input.get(), bytes)); }

    // The next message; none when the connection ended or nothing came in
    // time.
    std::optional<crypto::Bytes> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // The wait applies to the length and again to the body. If either runs out, the bytes stay
        // buffered and a later call resumes the same frame.
        if (!fill(4, wait)) return std::nullopt;
        // Widened before shifting, as a first byte of 0x80 or more would overflow an int. Bytes 00
        // 00 01 02 give 258.
        const std::size_t n = std::size_t{buffer_[0]} << 24 | std::size_t{buffer_[1]} << 16 |
                              std::size_t{buffer_[2]} << 8 | buffer_[3];
        if (!fill(4 + n, wait)) return std::nullopt;
        crypto::Bytes body(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        return body;
    }
    // The next message of this kind, skipping others.
    std::optional<crypto::Bytes> next_of(std::uint8_t kind, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // One deadline for the whole search, so skipped messages don't extend it. They are dropped
        // and can't be read later.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto body = next(left);
            if (!body) return std::nullopt;
            if (!body->empty() && (*body)[0] == kind) return body;
        }
    }
    // The next view, parsed.
    std::optional<nlohmann::json> view(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // Takes exactly one message: one of another kind is used up and gives none, unlike
        // next_of().
        auto body = next(wait);
        if (!body || body->empty() || (*body)[0] != panel::kView) return std::nullopt;
        auto fields = frames::fields(*body);
        if (!fields || fields->size() != 1) return std::nullopt;
        return nlohmann::json::parse((*fields)[0].begin(), (*fields)[0].end());
    }
    // Whether the connection ends within the wait, whatever came before.
    bool ends(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!eof_) {
            if (std::chrono::steady_clock::now() >= until) return false;
            // Asking for one byte more than is held forces a real read, in 50 ms slices so the
            // deadline is looked at in between. Whole frames gathered on the way can still be
            // taken with next().
            fill(buffer_.size() + 1, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    // True at once when enough is buffered, even after the connection ended. A read may bring more
    // than was asked for, and the surplus is kept.
    bool fill(std::size_t want, std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (buffer_.size() < want) {
            if (eof_) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{child_.output.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            std::uint8_t chunk[65536];
            const ssize_t n = ::read(child_.output.get(), chunk, sizeof chunk);
            // A read error counts as the end, just like a zero read, and the flag is never
            // cleared.
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
        return true;
    }

    Child child_;
    crypto::Bytes buffer_;
    bool eof_ = false;
};

}  // namespace relvo_mac::test
