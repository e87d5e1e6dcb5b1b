#include "sockets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

namespace relvo_helper {

namespace io = relvo_mac::io;

namespace {

std::optional<long> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

std::optional<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Whether a program listens on the socket at the path: a connection is
// taken, or its queue is full.
bool listened_on(const std::string& path) {
    const auto addr = address_of(path);
    if (!addr) return false;
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 || errno == EAGAIN;
}

std::string os_text(int code) { return std::system_category().message(code); }

// The ACL that lets the owner's uid, besides the node's own user, read
// and write the socket: version 2, then (tag, permissions, id) entries in
// the order of their tags, little-endian as the kernel keeps them.
std::string owner_acl(std::uint32_t owner) {
    std::string out;
    const auto le = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    constexpr std::uint32_t kUndefined = 0xffffffff;
    le(2, 4);
    for (const auto [tag, permissions, id] : {std::tuple{0x01u, 6u, kUndefined},   // the node's user
                                              std::tuple{0x02u, 6u, owner},        // the owner
                                              std::tuple{0x04u, 0u, kUndefined},   // the node's group
                                              std::tuple{0x10u, 6u, kUndefined},   // the mask
                                              std::tuple{0x20u, 0u, kUndefined}})  // everyone else
        le(tag, 2), le(permissions, 2), le(id, 4);
    return out;
}

}  // namespace

io::Result<io::OwnedFd> refuse_a_second_helper(const std::string& state, std::span<const std::string* const> sockets) {
    io::OwnedFd folder(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        const int code = errno;
        return io::fail(io::Error::os(code, "couldn't open the state folder " + state + ": " + os_text(code)));
    }
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) return io::fail(io::Error::other(std::string(kAlreadyRunning)));
        return io::fail(io::Error::os(code, "couldn't lock the state folder " + state + ": " + os_text(code)));
    }
    for (const auto* path : sockets)
        if (listened_on(*path)) return io::fail(io::Error::other(std::string(kAlreadyRunning)));
    return folder;
}

ActivatedSockets take_activated_sockets() {
    ActivatedSockets out;
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    const char* names = std::getenv("LISTEN_FDNAMES");
    // Sockets meant for another process (the variables inherited from a
    // parent) are not ours to take.
    if (pid && count && *pid == ::getpid()) {
        std::string_view rest = names != nullptr ? names : "";
        for (long i = 0; i < *count; ++i) {
            const auto colon = rest.find(':');
            std::string name(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            out.named.emplace_back(std::move(name), static_cast<int>(3 + i));
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return out;
}

io::Result<io::OwnedFd> launchd_listener(const ActivatedSockets& sockets, std::string_view name) {
    int found = -1;
    int matches = 0;
    for (const auto& [n, fd] : sockets.named) {
        if (n != name) continue;
        found = fd;
        ++matches;
    }
    if (matches != 1) return io::fail(io::Error::other("launchd gave the helper no single socket"));
    if (::fcntl(found, F_SETFD, FD_CLOEXEC) != 0) return io::fail_errno();
    return io::OwnedFd(found);
}

io::Result<io::OwnedFd> bind(const std::string& path, std::uint32_t owner) {
    if (path.empty()) return io::fail(io::Error::other("empty socket path"));
    const auto address = address_of(path);
    if (!address) return io::fail(io::Error::other("socket path too long"));
    const sockaddr_un addr = *address;

    // In a folder that someone else may change, the path could be swapped
    // for a link or another socket between any two of the steps below.
    auto folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return io::fail_errno();
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return io::fail(io::Error::os(EACCES, "the socket folder " + folder.string() + " is writable by others"));
    // Its owner may make it writable whenever they like, whatever its mode
    // is now.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return io::fail(io::Error::os(EACCES, "the socket folder " + folder.string() + " belongs to another user"));

    // A helper that answers there keeps its socket.
    if (listened_on(path)) return io::fail(io::Error::other(std::string(kAlreadyRunning)));
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        const int code = errno;
        return io::fail(io::Error::os(code, "couldn't remove " + path + ": " + os_text(code)));
    }

    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io::fail_errno();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return io::fail_errno();
    if (::listen(fd.get(), SOMAXCONN) != 0) return io::fail_errno();
    // The mode of the node bind made, never of what a link there names:
    // nobody but its user until the owner is let in.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_errno();
    if (owner != ::geteuid()) {
        const auto acl = owner_acl(owner);
        if (::lsetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            const int code = errno;
            return io::fail(io::Error::os(code, "couldn't let uid " + std::to_string(owner) + " reach " + path +
                                                    ": " + os_text(code)));
        }
    }
    return fd;
}

}  // namespace relvo_helper
