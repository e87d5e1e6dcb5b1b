// A listening Unix socket that stands where the helper's would, for the
// tests that capture what the app writes or answer as the helper would.
// Made trusted (root only), it sits in a root-only scratch folder beside a
// root-only stand-in of the helper's executable, and its requirement lists
// that stand-in: the app's peer check takes it for the helper.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "brevant_app/helper/trust.hpp"
#include "crypto/sha256.hpp"
#include "processes.hpp"
#include "relvo_mac/io/fd.hpp"
#include "root_scratch.hpp"

namespace brevant_app::test {

class HelperListener {
public:
    // In a temporary folder: for the cases that check no peer.
    HelperListener() : plain_(std::make_unique<relvo_mac::test::Folder>()) { listen(*plain_ / "helper.sock"); }
    // In a root-only folder, with a requirement that its peer meets.
    struct Trusted {};
    explicit HelperListener(Trusted) : root_(std::make_unique<relvo_mac::test::RootScratch>()) {
        const std::string content = "the helper's stand-in";
        const auto helper = root_->file("relvo-helper", content, 0755);
        const auto file = root_->file("helper.req", "helper " + crypto::to_hex(crypto::sha256(content)) + "\n", 0644);
        requirement = helper::requirement_from(file, {0}, helper);
        EXPECT_TRUE(requirement);
        listen(*root_ / "helper.sock");
    }

    // The next connection, waiting for it.
    relvo_mac::io::OwnedFd accept() const {
        return relvo_mac::io::OwnedFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Whether a connection waits to be accepted.
    bool connected() const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    std::string path;
    std::optional<helper::HelperRequirement> requirement;

private:
    void listen(const std::string& at) {
        path = at;
        fd_ = relvo_mac::io::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
    }

    std::unique_ptr<relvo_mac::test::Folder> plain_;
    std::unique_ptr<relvo_mac::test::RootScratch> root_;
    relvo_mac::io::OwnedFd fd_;
};

// Reads exactly `n` bytes, or what came before the end.
inline crypto::Bytes read_bytes(int fd, std::size_t n) {
    crypto::Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Everything until the peer closes.
inline crypto::Bytes read_all(int fd) {
    crypto::Bytes out;
    std::uint8_t buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + r);
    return out;
}

}  // namespace brevant_app::test
