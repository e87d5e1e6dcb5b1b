#include "sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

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

}  // namespace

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

io::Result<io::OwnedFd> bind(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) return io::fail(io::Error::other("empty socket path"));
    if (path.size() >= sizeof addr.sun_path) return io::fail(io::Error::other("socket path too long"));
    std::memcpy(addr.sun_path, path.data(), path.size());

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

    if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return io::fail_errno();

    io::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io::fail_errno();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return io::fail_errno();
    if (::listen(fd.get(), SOMAXCONN) != 0) return io::fail_errno();
    // The mode of the node bind made, never of what a link there names.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_errno();
    return fd;
}

}  // namespace relvo_helper
