#include "relvo_mac/caller/peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "crypto/debug_text.hpp"
#include "pelu_types/cbor/io.hpp"

namespace relvo_mac::caller {

namespace {

#ifdef SO_PEERPIDFD
constexpr int kPeerPidFd = SO_PEERPIDFD;
#else
constexpr int kPeerPidFd = 77;  // Linux 6.5; older C library headers lack it
#endif

constexpr std::string_view kWentAway = "the asking program went away";

io::Error went_away() { return io::Error::other(kWentAway); }

std::string proc(pid_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

io::Result<std::string> link_target(const std::string& link) {
    std::string buf(4096, '\0');
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return io::fail_errno();
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string as_text(const std::string& bytes) { return pelu_types::cbor::text::lossy_utf8(crypto::view(bytes)); }

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: the last ")" ends
// it. The first of them is field 3 (the state).
struct Stat {
    pid_t parent;         // field 4
    std::uint64_t start;  // field 22, clock ticks since boot
};

io::Result<Stat> read_stat(pid_t pid) {
    io::OwnedFd fd(::open(proc(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io::fail_errno();
    std::string text;
    char buf[1024];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_errno();
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const auto bad = [] { return io::fail(io::Error::invalid_data("the kernel's process status didn't parse")); };
    const auto close = text.rfind(')');
    if (close == std::string::npos) return bad();
    std::string_view rest = std::string_view(text).substr(close + 1);
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    const auto number = [](std::string_view s, auto& out) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc{} && end == s.data() + s.size();
    };
    Stat out{};
    if (fields.size() < 20 || !number(fields[1], out.parent) || !number(fields[19], out.start) || out.parent < 0) {
        return bad();
    }
    return out;
}

}  // namespace

Moment Moment::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // The kernel turns a start time in nanoseconds into ticks the same way:
    // rounded down.
    const auto per_tick = static_cast<std::uint64_t>(1'000'000'000 / ::sysconf(_SC_CLK_TCK));
    const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
    return Moment{ns / per_tick};
}

io::Result<Described> describe(pid_t pid) {
    auto path = link_target(proc(pid, "exe"));
    if (!path) return io::fail(path.error());
    auto stat = read_stat(pid);
    if (!stat) return io::fail(stat.error());
    auto folder = link_target(proc(pid, "cwd"));
    return Described{
        Process{as_text(*path), folder ? std::optional(as_text(*folder)) : std::nullopt, pid},
        stat->parent,
    };
}

io::Result<PeerProcess> PeerProcess::of(int connection) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return io::fail_errno();
    if (cred.pid <= 0) return io::fail(io::Error::other("the kernel gave no process for the peer"));

    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, kPeerPidFd, &pidfd, &len) != 0) {
        if (errno == ESRCH) return io::fail(went_away());
        if (errno != ENOPROTOOPT) return io::fail_errno();
        // An older kernel: the pid is all there is, so take hold of it now.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
        if (pidfd < 0) {
            if (errno == ESRCH) return io::fail(went_away());
            return io::fail_errno();
        }
    }
    io::OwnedFd owned(pidfd);
    if (::fcntl(owned.get(), F_SETFD, FD_CLOEXEC) != 0) return io::fail_errno();
    return PeerProcess(std::move(owned), cred.pid);
}

io::Result<void> PeerProcess::still_there(Moment accepted) const {
    // The start time first: if the pidfd says the process lives after it was
    // read, it was this process's.
    auto stat = read_stat(pid_);
    if (!stat) return io::fail(went_away());
    // A pidfd turns readable once its process has ended. Polling needs no
    // permission, unlike a signal to another user's process.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return io::fail_errno();
    if (ready > 0 || stat->start > accepted.ticks) return io::fail(went_away());
    return {};
}

io::Result<Program> program_of(pid_t pid) {
    const std::string exe = proc(pid, "exe");
    auto path = link_target(exe);
    if (!path) return io::fail(path.error());
    struct stat file{};
    if (::stat(exe.c_str(), &file) != 0) return io::fail_errno();
    return Program{as_text(*path), static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
}

io::Result<Accepted> Accepted::of(int connection, Moment at) {
    auto process = PeerProcess::of(connection);
    if (!process) return io::fail(process.error());
    auto program = program_of(process->pid());
    // A program that ended is the likelier reason, and the clearer one.
    if (auto there = process->still_there(at); !there) return io::fail(there.error());
    if (!program) return io::fail(program.error());
    return Accepted{std::move(*process), at, std::move(*program)};
}

io::Result<Caller> peer(const Accepted& accepted) {
    const PeerProcess& process = accepted.process;
    auto first = describe(process.pid());
    // Read after the description, so that an exec before or during it is
    // seen here.
    auto now = program_of(process.pid());
    if (auto there = process.still_there(accepted.at); !there) return io::fail(there.error());
    if (!first) return io::fail(first.error());
    if (!now) return io::fail(now.error());
    const Program& then = accepted.program;
    if (*now != then || first->process.path != then.path) {
        const std::string& after = now->path != then.path ? now->path : first->process.path;
        return io::fail(io::Error::other("the asking program changed from " + crypto::debug_quoted(then.path) +
                                         " to " + crypto::debug_quoted(after) + " while it asked"));
    }

    Caller caller;
    caller.chain.push_back(std::move(first->process));
    pid_t parent = first->parent;
    while (parent > 1 && caller.chain.size() < kMaxChain) {
        auto next = describe(parent);
        if (!next) break;
        caller.chain.push_back(std::move(next->process));
        parent = next->parent;
    }
    return caller;
}

}  // namespace relvo_mac::caller
