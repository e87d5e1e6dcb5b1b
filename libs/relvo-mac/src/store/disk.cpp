#include "relvo_mac/store/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::store {

namespace {

io::Result<io::OwnedFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return io::OwnedFd(fd);
        if (errno != EINTR) return io::fail_errno();
    }
}

// What the helper writes are secrets and the records that guard them: only
// the owner may have any permission bit.
constexpr mode_t kOthersBits = 0077;

io::Error readable_by_others(const std::filesystem::path& path, mode_t mode) {
    char octal[8];
    const auto end =
        std::to_chars(octal, octal + sizeof octal, static_cast<unsigned>(mode & 0777), 8).ptr;
    return io::Error::os(
        EACCES, path.string() + " is readable by others (mode " + std::string(octal, end) + ")");
}

io::Result<void> sync_path(const std::filesystem::path& path, int flags) {
    auto fd = open_fd(path, O_RDONLY | flags);
    if (!fd) return io::fail(fd.error());
    // Linux's fsync flushes the drive's own cache as well, which is what a
    // full sync is for.
    if (::fsync(fd->get()) != 0) return io::fail_errno();
    return {};
}

}  // namespace

io::Result<std::vector<std::string>> RealDisk::list(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return io::fail_errno();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return io::fail_errno();
            return names;
        }
        const std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..") continue;
        names.push_back(pelu_types::cbor::text::lossy_utf8(crypto::view(raw)));
    }
}

io::Result<std::optional<crypto::SecretBytes>> RealDisk::read(const std::filesystem::path& path,
                                                              const Limit& limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return io::fail_errno();
    }
    if ((st.st_mode & kOthersBits) != 0) return io::fail(readable_by_others(path, st.st_mode));
    auto fd = open_fd(path, O_RDONLY | O_NOCTTY);
    if (!fd) return io::fail(fd.error());
    // The file opened may not be the one looked at (a rename in between):
    // judge what was opened as well.
    if (::fstat(fd->get(), &st) != 0) return io::fail_errno();
    if ((st.st_mode & kOthersBits) != 0) return io::fail(readable_by_others(path, st.st_mode));
    // Its size before any memory for it: a huge or sparse file would
    // otherwise end the process for want of memory.
    const auto too_large = [&] { return io::fail(io::Error::invalid_data(limit.refusal)); };
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit.most) return too_large();

    crypto::SecretBytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            crypto::wipe(chunk, sizeof chunk);
            return io::fail(io::Error::os(code));
        }
        if (n == 0) break;
        // A file that grew after it was measured is held to the limit too.
        if (out.size() + static_cast<std::size_t>(n) > limit.most) {
            crypto::wipe(chunk, sizeof chunk);
            return too_large();
        }
        out.append(crypto::ByteView(chunk, static_cast<std::size_t>(n)));
    }
    crypto::wipe(chunk, sizeof chunk);
    return out;
}

io::Result<void> RealDisk::write_new(const std::filesystem::path& path, crypto::ByteView bytes) {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
    if (!fd) return io::fail(fd.error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_errno();
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can report a failed write-back on some file systems.
    if (::close(fd->release()) != 0 && errno != EINTR) return io::fail_errno();
    return {};
}

io::Result<void> RealDisk::sync_file(const std::filesystem::path& path) {
    return sync_path(path, O_NOCTTY);
}

io::Result<void> RealDisk::rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return io::fail_errno();
    return {};
}

io::Result<void> RealDisk::sync_folder(const std::filesystem::path& folder) {
    return sync_path(folder, O_DIRECTORY);
}

RealDisk& real_disk() noexcept {
    static RealDisk disk;
    return disk;
}

}  // namespace relvo_mac::store
