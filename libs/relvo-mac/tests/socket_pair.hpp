// A connected pair of Unix stream sockets, as an agent connection looks
// from both ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::test {

struct SocketPair {
    io::OwnedFd helper;  // the helper's end
    io::OwnedFd peer;    // the asking program's end

    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        helper = io::OwnedFd(fds[0]);
        peer = io::OwnedFd(fds[1]);
    }
};

inline void send_bytes(int fd, crypto::ByteView bytes) { ASSERT_TRUE(io::write_all(fd, bytes).has_value()); }

// Everything until the other end closes.
inline crypto::Bytes read_to_end(int fd) {
    crypto::Bytes out;
    std::uint8_t buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

inline crypto::Bytes u32_be(std::uint32_t v) {
    crypto::Bytes out;
    crypto::append_u32_be(out, v);
    return out;
}

}  // namespace relvo_mac::test
