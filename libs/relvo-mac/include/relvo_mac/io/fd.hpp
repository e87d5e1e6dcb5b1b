// An owned file descriptor, closed when dropped, and whole reads and writes
// on a stream socket.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::io {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A second descriptor of the same open file, closed on exec.
Result<OwnedFd> duplicate(int fd);

// Exactly out.size() bytes; a peer that closes first is unexpected_eof.
Result<void> read_exact(int fd, std::span<std::uint8_t> out);
// All of the bytes, to a socket, a pipe or a file. Writes to a socket or a
// pipe whose other end has gone fail with EPIPE instead of raising SIGPIPE,
// which would end the process.
Result<void> write_all(int fd, crypto::ByteView bytes);

// Whether two stats are of one file: the same device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder synced, so that an entry just made or renamed in it lasts.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace relvo_mac::io
