// What a desktop world and the helper's installer leave on the machine,
// each named as a refusal names it: the folders and files they make, the
// helper's user and group and the world's person `user`.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

inline std::vector<std::string> what_a_world_left(const std::string& user) {
    std::vector<std::string> left;
    for (const char* p : {"/usr/local/libexec/relvo", "/var/relvo", "/usr/local/lib/brevant", "/var/lib/brevant",
                          "/etc/pam.d/brevant", "/usr/local/bin/op", "/etc/systemd/system/relvo-helper.service"})
        if (std::filesystem::exists(std::filesystem::symlink_status(p))) left.emplace_back(p);
    if (::getpwnam("_relvo") != nullptr) left.emplace_back("the user _relvo");
    if (::getgrnam("_relvo-app") != nullptr) left.emplace_back("the group _relvo-app");
    if (::getpwnam(user.c_str()) != nullptr) left.emplace_back("the user " + user);
    if (::getgrnam(user.c_str()) != nullptr) left.emplace_back("the group " + user);
    return left;
}

// A machine has one desktop world at a time: its users, its records and
// the installer's folders are the machine's. A test program that makes
// worlds takes the machine's turn first and keeps it until it ends, so
// that a second build's tests running beside wait their turn rather than
// find the other's world up (and fail, or skip as if the machine had an
// install of its own). Empty once this program has the turn, else why
// not; a turn not given within `limit` names who holds it.
inline std::string take_the_machines_world(std::chrono::seconds limit = std::chrono::minutes(25)) {
    static int held = -1;
    if (held >= 0) return {};
    static constexpr const char* kTurn = "/run/brevant-test-world.lock";
    const int fd = ::open(kTurn, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(kTurn) + ": " + std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const std::string why = std::string(kTurn) + ": " + std::strerror(errno);
            ::close(fd);
            return why;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            char holder[32] = {};
            const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
            ::close(fd);
            return "the machine's desktop world was still another test program's (pid " +
                   std::string(holder, n > 0 ? static_cast<std::size_t>(n) : 0) + ") after " +
                   std::to_string(limit.count()) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // Only the message of another program's wait is lost.
    }
    held = fd;
    return {};
}

}  // namespace e2e
