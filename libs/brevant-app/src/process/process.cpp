#include "brevant_app/process/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "relvo_mac/install/paths.hpp"

extern char** environ;

namespace brevant_app::process {

namespace io = relvo_mac::io;

namespace {

constexpr std::array<std::string_view, 5> kScrubbed = {"LD_", "QT_", "GTK_", "GDK_", "GIO_"};
constexpr std::array<std::string_view, 3> kPlatforms = {"xcb", "wayland", "offscreen"};

bool kept(std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (name == "QT_QPA_PLATFORM" && eq != std::string_view::npos) {
        const std::string_view value = entry.substr(eq + 1);
        for (auto p : kPlatforms)
            if (value == p) return true;
        return false;
    }
    for (auto prefix : kScrubbed)
        if (name.starts_with(prefix)) return false;
    return true;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace

std::vector<std::string> scrub(std::span<const std::string> environment) {
    std::vector<std::string> out;
    for (const auto& entry : environment)
        if (kept(entry)) out.push_back(entry);
    return out;
}

void prepare(int argc, char** argv) {
    if (::getuid() == 0 || ::geteuid() == 0) {
        const std::string name =
            argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "brevant";
        const std::string line = name + ": Brevant doesn't run as root.\n";
        std::fputs(line.c_str(), stderr);
        std::exit(1);
    }
    const auto all = current_environment();
    const auto keep = scrub(all);
    // clearenv drops the table itself; setenv/putenv build it again from
    // copies this process owns.
    ::clearenv();
    for (const auto& entry : keep) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

io::Result<pid_t> spawn(const std::string& path, std::span<const std::string> arguments,
                        std::span<const int> descriptors, Group group) {
    const int count = static_cast<int>(descriptors.size());
    // Each given descriptor first goes above the range it will be moved
    // into, so that moving one never overwrites another that is still to
    // come; the copies close in this process on the way out.
    std::vector<int> lifted;
    const auto close_lifted = [&] {
        for (int fd : lifted) ::close(fd);
    };
    for (int fd : descriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, count);
        if (copy < 0) {
            const auto e = io::fail_errno();
            close_lifted();
            return e;
        }
        lifted.push_back(copy);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, lifted[i], i);
    posix_spawn_file_actions_addclosefrom_np(&actions, count);

    // POSIX_SPAWN_RESETIDS: the child's effective ids are the real ones, so
    // it leaves the app's group behind (exec then drops the saved one too).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::own) {
        // Process group 0: the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = scrub(current_environment());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close_lifted();
    if (failed != 0) return io::fail(io::Error::os(failed));
    return pid;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void kill_pidfd(int pidfd) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// setfsgid is the thread's own (glibc doesn't pass it to the other threads
// as it does setgid), and it answers with the group the thread had: asked
// again with an id it can't take, it tells the group now in force.
AsPerson::AsPerson() noexcept : before_(static_cast<gid_t>(::setfsgid(::getgid()))) {
    held_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == ::getgid();
}

AsPerson::~AsPerson() { ::setfsgid(before_); }

void kill_group(pid_t leader) {
    if (leader > 0) ::kill(-leader, SIGKILL);
}

bool is_installed_app() { return is_installed_app(relvo_mac::install::Paths{}.app_group); }

std::optional<gid_t> group_id(std::string_view group) {
    ::group entry{};
    ::group* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getgrnam_r(std::string(group).c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

bool is_installed_app(std::string_view group) {
    const auto gid = group_id(group);
    return gid && ::getegid() == *gid && ::getgid() != *gid;
}

}  // namespace brevant_app::process
