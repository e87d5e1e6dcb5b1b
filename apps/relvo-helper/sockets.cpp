#include "sockets.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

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

std::string os_text(int code) { return std::system_category().message(code); }

// Whether something listens on the socket at the path: a connection is
// taken, or its queue is full. Nothing there, or a node nobody listens
// on, is no; anything else leaves it unknown, which is an error.
io::Result<bool> listened_on(const std::string& path, const sockaddr_un& addr) {
    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return io::fail_errno();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    const int code = errno;
    if (code == EAGAIN) return true;
    if (code == ECONNREFUSED || code == ENOENT) return false;
    return io::fail(io::Error::os(code, "couldn't tell whether something answers at " + path + ": " + os_text(code)));
}

}  // namespace

io::Result<io::OwnedFd> refuse_a_second_helper(const std::string& state) {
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

    // Whatever answers there keeps its socket: a second helper has ended
    // at the state folder's lock already, so this is some other program,
    // or this helper given one path twice.
    const auto live = listened_on(path, addr);
    if (!live) return io::fail(live.error());
    if (*live) return io::fail(io::Error::other("a socket at " + path + " already answers connections"));
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        const int code = errno;
        return io::fail(io::Error::os(code, "couldn't remove " + path + ": " + os_text(code)));
    }

    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io::fail_errno();
    // The node is made with no access for anyone but this process's user:
    // there is no moment at which another user could connect.
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_code = errno;
    ::umask(mask);
    if (bound != 0) return io::fail(io::Error::os(bind_code));
    // The mode and owner of the node bind made, never of what a link
    // there names.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_errno();
    // Root reaches the socket whatever its owner; any other owner gets the
    // node itself, and with it the mode's one access.
    if (owner != ::geteuid() && owner != 0 && ::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
        const int code = errno;
        return io::fail(io::Error::os(code, "couldn't give " + path + " to uid " + std::to_string(owner) + ": " +
                                                os_text(code)));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return io::fail_errno();
    return fd;
}

}  // namespace relvo_helper
