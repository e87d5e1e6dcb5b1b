/*
 * Wraps descriptor calls so that callers get either the whole transfer or an error. Reads and
 * writes loop over short counts and start again after EINTR. Writing tries the descriptor as a
 * socket first and falls back to plain write() for pipes and files.
 */
#include "relvo_mac/io/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace relvo_mac::io {

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<OwnedFd> duplicate(int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail_errno();
    return OwnedFd(dup);
}

Result<void> read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        // End of file before the span is full is an error, even when some bytes have arrived; an
        // empty span succeeds without reading.
        if (n == 0) return fail(Error::unexpected_eof());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// A pipe or a file: write() raises SIGPIPE when a pipe's reader has gone,
// so the signal is held back on this thread for the writes and taken if
// it came.
Result<void> write_all_unsent(int fd, crypto::ByteView bytes, std::size_t done) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The blocked SIGPIPE is still pending after EPIPE, so it is taken here with a zero wait;
    // restoring the old mask first would deliver it and could end the process.
    if (error == EPIPE) {
        const timespec none{};
        ::sigtimedwait(&pipe, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) return fail(Error::os(error));
    return {};
}

}  // namespace

Result<void> write_all(int fd, crypto::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not a socket: the rest goes through write(), continuing from done so that no byte is
            // sent twice.
            if (errno == ENOTSOCK) return write_all_unsent(fd, bytes, done);
            return fail_errno();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder itself is what makes a new or renamed entry in it durable.
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail_errno();
    return {};
}

}  // namespace relvo_mac::io
