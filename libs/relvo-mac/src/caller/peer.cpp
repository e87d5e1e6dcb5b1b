#include "relvo_mac/caller/peer.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "crypto/debug_text.hpp"
#include "relvo_mac/hardening/privileges.hpp"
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

io::Error changed(const std::string& from, const std::string& to) {
    return io::Error::other("the asking program changed from " + crypto::debug_quoted(from) + " to " +
                            crypto::debug_quoted(to) + " while it asked");
}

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

namespace {

// The files as the person's programs see them: the root folder and mount
// namespace of the first process (the service manager's), reached through
// /proc/1 with the CAP_SYS_PTRACE the helper serves with. The helper's own
// are not: its service runs it in a sandbox of its own (a private /tmp,
// read-only folders), so no agent shares its mount namespace. Where
// /proc/1 is not the helper's to read (a container whose first process
// belongs to an outer user namespace), its own view stands in.
struct View {
    io::OwnedFd root;  // the root folder, held
    struct stat root_status;
    struct stat mounts;  // the mount namespace
};

io::Result<View> system_view() {
    for (const char* first : {"/proc/1", "/proc/self"}) {
        const std::string base(first);
        io::OwnedFd root(::open((base + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) {
            if ((errno == EACCES || errno == EPERM) && base == "/proc/1") continue;
            return io::fail_errno();
        }
        View view{std::move(root), {}, {}};
        if (::fstat(view.root.get(), &view.root_status) != 0 || ::stat((base + "/ns/mnt").c_str(), &view.mounts) != 0)
            return io::fail_errno();
        return view;
    }
    return io::fail(io::Error::other("no view of the files"));
}

// `path` looked up in `view`, its links followed inside that root alone.
io::OwnedFd open_in(const View& view, const std::string& path, std::uint64_t flags) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | flags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return io::OwnedFd(static_cast<int>(::syscall(SYS_openat2, view.root.get(), path.c_str(), &how, sizeof how)));
}

// Whether `pid` sees the files as the person's programs do: the same root
// folder and the same mount namespace. A process with a root or mounts of
// its own (which a user namespace grants without privileges) can put any
// file at any path it likes; the path it runs from names nothing there.
io::Result<void> in_view(pid_t pid, const View& view) {
    struct stat theirs{};
    if (::stat(proc(pid, "root").c_str(), &theirs) != 0) return io::fail_errno();
    if (!io::same_file(theirs, view.root_status))
        return io::fail(io::Error::other("the asking program runs in a root folder of its own"));
    if (::stat(proc(pid, "ns/mnt").c_str(), &theirs) != 0) return io::fail_errno();
    if (!io::same_file(theirs, view.mounts))
        return io::fail(io::Error::other("the asking program runs in a mount namespace of its own"));
    return {};
}

// The mount that `fd`'s file lies on.
std::optional<std::uint64_t> mount_of(int fd) {
    struct statx x{};
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &x) != 0 || (x.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return x.stx_mnt_id;
}

constexpr std::string_view kDeleted = " (deleted)";

// Whether `path`, as the kernel wrote the link to the running file `file`
// (held open, and `running` its status), names that file in `view`.
// Either the file at the path is that file, or the kernel marked the path
// " (deleted)": the file was removed from there (or replaced, as an
// upgrade does) since the program started. A file name may end so too,
// and a process can run a file that lies in another mount namespace
// (through /proc/PID/root of a process there), whose path names a file of
// that namespace: so a deleted file counts only when it lay on the very
// mount that the folder of that path is on in `view`.
bool at_its_path(const View& view, const std::string& path, int file, const struct stat& running) {
    // A program may run from a folder that only its owner may enter (a home
    // folder of mode 0700): the lookups go through folders as if open.
    const hardening::FolderSearch search;
    struct stat named{};
    if (const auto at = open_in(view, path, 0); at.valid() && ::fstat(at.get(), &named) == 0 &&
                                                io::same_file(named, running))
        return true;
    if (!path.ends_with(kDeleted)) return false;
    const std::string was = path.substr(0, path.size() - kDeleted.size());
    const auto slash = was.rfind('/');
    if (slash == std::string::npos || slash + 1 == was.size()) return false;
    const auto file_mount = mount_of(file);
    const auto folder_mount = mount_of(open_in(view, slash == 0 ? "/" : was.substr(0, slash), O_DIRECTORY).get());
    return file_mount && folder_mount && *file_mount == *folder_mount;
}

}  // namespace

io::Result<Program> program_of(pid_t pid) {
    const std::string exe = proc(pid, "exe");
    // The running file held open between two reads of its path that agree:
    // the path and the file are of one program, even when the process
    // runs another one meanwhile.
    auto path = link_target(exe);
    if (!path) return io::fail(path.error());
    io::OwnedFd file(::open(exe.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return io::fail_errno();
    auto again = link_target(exe);
    if (!again) return io::fail(again.error());
    if (*again != *path)
        return io::fail(changed(as_text(*path), as_text(*again)));
    struct stat running{};
    if (::fstat(file.get(), &running) != 0) return io::fail_errno();
    auto view = system_view();
    if (!view) return io::fail(view.error());
    if (auto in = in_view(pid, *view); !in) return io::fail(in.error());
    // Looked up after the running file was taken, so that the file at the
    // path is compared with the one that ran by then: a file put at the
    // path later, or a program run later, is seen at the next read.
    if (!at_its_path(*view, *path, file.get(), running))
        return io::fail(io::Error::other("the asking program isn't the file at " +
                                         crypto::debug_quoted(as_text(*path))));
    return Program{as_text(*path), static_cast<std::uint64_t>(running.st_dev),
                   static_cast<std::uint64_t>(running.st_ino)};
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
        return io::fail(changed(then.path, after));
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
