// A connected pair of Unix stream sockets, as an agent connection looks
// from both ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "crypto/bytes.hpp"
#include "processes.hpp"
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

// A listening socket in a folder of its own, as the helper's: the other
// end connects from a process of its own.
struct Listener {
    Folder folder;
    std::string path = folder / "s.sock";
    io::OwnedFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    Listener() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    io::OwnedFd accept() { return io::OwnedFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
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
