#include "relvo_mac/caller/peer.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "crypto/debug_text.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/hardening/privileges.hpp"
#include "relvo_mac/threads/start.hpp"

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
        // A process on its way out has no program and no folder any more.
        if (n < 0 && (errno == ENOENT || errno == ESRCH)) return io::fail(went_away());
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

// The whole of a file the kernel writes, refused once it passes `most`.
io::Result<std::string> read_kernel_text(int fd, std::size_t most, const char* what) {
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::fail_errno();
        }
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > most)
            return io::fail(io::Error::invalid_data(std::string("the kernel's ") + what + " is too large"));
        text.append(buf, static_cast<std::size_t>(n));
    }
}

io::Result<Stat> read_stat(pid_t pid) {
    io::OwnedFd fd(::open(proc(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() && (errno == ENOENT || errno == ESRCH)) return io::fail(went_away());
    if (!fd.valid()) return io::fail_errno();
    // A process's status line is well under a page.
    auto read = read_kernel_text(fd.get(), 65536, "process status");
    if (!read) return io::fail(read.error());
    const std::string& text = *read;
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

// Who a refusal is about: the asking program, or one of the programs that
// started it.
struct Subject {
    std::string_view noun;
    std::string_view possessive;
};
constexpr Subject kAsker{"the asking program", "the asking program's"};
constexpr Subject kAncestor{"it", "its"};

// One line of a mount table: the mount, the mount it is on, and the folder
// it is mounted at.
struct Mount {
    std::uint64_t id;
    std::uint64_t parent;
    std::string point;
};

// The files as the person's programs see them: the root folder, mount
// namespace and mount table of the first process (the service manager's),
// reached through /proc/1 with the CAP_SYS_PTRACE the helper serves with.
// The helper's own are not: its service runs it in a sandbox of its own (a
// private /tmp, read-only folders), so no agent shares its mount
// namespace. Where /proc/1 is not the helper's to read (a container whose
// first process belongs to an outer user namespace), its own view stands
// in.
struct View {
    io::OwnedFd root;  // the root folder, held
    struct stat root_status;
    struct stat mounts;  // the mount namespace
    std::vector<Mount> table;
};

// "\040" and the like, as the kernel writes a blank, tab, newline or
// backslash of a folder's name in a mount table, back to the byte.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// A mount table is a few hundred bytes a mount; this many is more than any
// system has.
constexpr std::size_t kMostMountTable = std::size_t{16} << 20;

io::Result<std::vector<Mount>> mount_table(const std::string& base) {
    io::OwnedFd fd(::open((base + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io::fail_errno();
    auto read = read_kernel_text(fd.get(), kMostMountTable, "mount table");
    if (!read) return io::fail(read.error());
    const std::string& text = *read;
    std::vector<Mount> table;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // ID PARENT MAJOR:MINOR ROOT POINT ...
        std::string_view fields[5];
        std::string_view at = line;
        for (auto& f : fields) {
            const auto blank = at.find(' ');
            f = at.substr(0, blank);
            at = blank == std::string_view::npos ? std::string_view{} : at.substr(blank + 1);
        }
        Mount m{};
        const auto number = [](std::string_view t, std::uint64_t& out) {
            const auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
            return ec == std::errc{} && e == t.data() + t.size();
        };
        if (!number(fields[0], m.id) || !number(fields[1], m.parent) || !fields[4].starts_with('/'))
            return io::fail(io::Error::invalid_data("the kernel's mount table didn't parse"));
        m.point = unescaped(fields[4]);
        table.push_back(std::move(m));
    }
    return table;
}

io::Result<View> system_view() {
    for (const char* first : {"/proc/1", "/proc/self"}) {
        const std::string base(first);
        io::OwnedFd root(::open((base + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) {
            if ((errno == EACCES || errno == EPERM) && base == "/proc/1") continue;
            return io::fail_errno();
        }
        View view{std::move(root), {}, {}, {}};
        if (::fstat(view.root.get(), &view.root_status) != 0 || ::stat((base + "/ns/mnt").c_str(), &view.mounts) != 0)
            return io::fail_errno();
        auto table = mount_table(base);
        if (!table) return io::fail(table.error());
        view.table = std::move(*table);
        return view;
    }
    return io::fail(io::Error::other("no view of the files"));
}

// The mount that `path` lies on by the table: from the root's mount down
// the path's folders, at each the mount on top of those mounted there. Text
// alone: nothing is looked up, so no link and no file system is asked.
std::optional<std::uint64_t> mount_at(const std::vector<Mount>& table, std::string_view path) {
    std::optional<std::uint64_t> at;
    // The root's mount: mounted at "/" on nothing in the table.
    for (const auto& m : table) {
        if (m.point != "/") continue;
        const bool on_another = std::any_of(table.begin(), table.end(),
                                            [&](const Mount& o) { return o.id == m.parent && o.id != m.id; });
        if (!on_another) {
            at = m.id;
            break;
        }
    }
    if (!at) return std::nullopt;
    const auto climb = [&](std::string_view folder) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& m : table) {
                if (m.parent == *at && m.id != *at && m.point == folder) {
                    at = m.id;
                    moved = true;
                    break;
                }
            }
        }
    };
    climb("/");
    for (std::size_t slash = 1; slash <= path.size(); ++slash) {
        if (slash != path.size() && path[slash] != '/') continue;
        climb(path.substr(0, slash));
    }
    return at;
}

const Mount* mount_by_id(const std::vector<Mount>& table, std::uint64_t id) {
    for (const auto& m : table)
        if (m.id == id) return &m;
    return nullptr;
}

// Whether `pid` sees the files as the person's programs do: the same root
// folder and the same mount namespace. A process with a root or mounts of
// its own (which a user namespace grants without privileges) can put any
// file at any path it likes; the path it runs from names nothing there.
io::Result<void> in_view(pid_t pid, const View& view, Subject who) {
    struct stat theirs{};
    if (::stat(proc(pid, "root").c_str(), &theirs) != 0) return io::fail_errno();
    if (!io::same_file(theirs, view.root_status))
        return io::fail(io::Error::other(std::string(who.noun) + " runs in a root folder of its own"));
    if (::stat(proc(pid, "ns/mnt").c_str(), &theirs) != 0) return io::fail_errno();
    if (!io::same_file(theirs, view.mounts))
        return io::fail(io::Error::other(std::string(who.noun) + " runs in a mount namespace of its own"));
    return {};
}

// The mount that `fd`'s file lies on.
std::optional<std::uint64_t> mount_of(int fd) {
    struct statx x{};
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &x) != 0 || (x.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return x.stx_mnt_id;
}

std::function<void(const std::string&)>& lookup_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// `path` below the folder `at`, following no link and staying on its mount.
io::OwnedFd open_below(int at, const std::string& path, std::uint64_t resolve) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return io::OwnedFd(static_cast<int>(::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how)));
}

constexpr std::string_view kDeleted = " (deleted)";

// Whether `path`, as the kernel wrote the link to the running file `file`
// (held open, and `running` its status), names that file in `view` (see
// program_of).
io::Result<void> at_its_path(const View& view, const std::string& path, int file, const struct stat& running,
                             Subject who) {
    const auto isnt = [&] {
        return io::fail(io::Error::other(std::string(who.noun) + " isn't the file at " +
                                         crypto::debug_quoted(as_text(path))));
    };
    const auto file_mount = mount_of(file);
    if (!file_mount || !path.starts_with('/')) return isnt();
    if (path.ends_with(kDeleted)) {
        // Decided by the table alone: the folder may be a link now, to a
        // folder the asker can't enter, and looking there would tell it
        // whether that folder is there.
        const std::string was = path.substr(0, path.size() - kDeleted.size());
        const auto slash = was.rfind('/');
        if (slash == std::string::npos || slash + 1 == was.size()) return isnt();
        if (mount_at(view.table, std::string_view(was).substr(0, slash == 0 ? 1 : slash)) == file_mount) return {};
        return isnt();
    }
    // A path the table doesn't put on the file's own mount names a file
    // elsewhere (one of another namespace, run through /proc/PID/root,
    // reads as whatever path it has there): nothing of it is looked up.
    if (mount_at(view.table, path) != file_mount) return isnt();
    const Mount* mount = mount_by_id(view.table, *file_mount);
    if (mount == nullptr) return isnt();
    if (auto& hook = lookup_hook()) hook(path);
    // A program may run from a folder that only its owner may enter (a home
    // folder of mode 0700): the lookups go through folders as if open.
    const hardening::FolderSearch search;
    const auto linked = [&] {
        return io::fail(io::Error::other(std::string(who.possessive) + " path " +
                                         crypto::debug_quoted(as_text(path)) + " changed: a link lies on it now"));
    };
    // The mount's folder, then the rest of the path on that mount alone.
    const std::string& point = mount->point;
    io::OwnedFd folder = open_below(view.root.get(), point, RESOLVE_IN_ROOT);
    if (!folder.valid()) return errno == ELOOP ? linked() : isnt();
    if (mount_of(folder.get()) != file_mount) return isnt();
    std::string below = path.substr(point == "/" ? 1 : point.size());
    while (below.starts_with('/')) below.erase(0, 1);
    io::OwnedFd named_fd = below.empty() ? std::move(folder) : open_below(folder.get(), below, RESOLVE_BENEATH | RESOLVE_NO_XDEV);
    if (!named_fd.valid()) return errno == ELOOP ? linked() : isnt();
    struct stat named{};
    if (::fstat(named_fd.get(), &named) != 0 || !io::same_file(named, running)) return isnt();
    return {};
}

io::Result<Program> program_as(pid_t pid, Subject who) {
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
    if (*again != *path) {
        if (who.noun == kAsker.noun) return io::fail(changed(as_text(*path), as_text(*again)));
        return io::fail(io::Error::other("it changed from " + crypto::debug_quoted(as_text(*path)) + " to " +
                                         crypto::debug_quoted(as_text(*again)) + " while it was read"));
    }
    struct stat running{};
    if (::fstat(file.get(), &running) != 0) return io::fail_errno();
    auto view = system_view();
    if (!view) return io::fail(view.error());
    if (auto in = in_view(pid, *view, who); !in) return io::fail(in.error());
    // Looked up after the running file was taken, so that the file at the
    // path is compared with the one that ran by then: a file put at the
    // path later, or a program run later, is seen at the next read.
    if (auto at = at_its_path(*view, *path, file.get(), running, who); !at) return io::fail(at.error());
    return Program{as_text(*path), static_cast<std::uint64_t>(running.st_dev),
                   static_cast<std::uint64_t>(running.st_ino)};
}

// What the looking thread reads of the asking process: its description,
// its program now, and its ancestors.
struct Looked {
    io::Result<Described> first = io::fail(io::Error::other("not read"));
    io::Result<Program> now = io::fail(io::Error::other("not read"));
    std::vector<Process> ancestors;
};

Looked look(pid_t pid) {
    Looked out;
    out.first = describe(pid);
    // Read after the description, so that an exec before or during it is
    // seen here.
    out.now = program_as(pid, kAsker);
    if (!out.first || !out.now) return out;
    pid_t parent = out.first->parent;
    while (parent > 1 && out.ancestors.size() + 1 < kMaxChain) {
        auto next = describe(parent);
        if (!next) break;
        // Named by the asker's rule; one that fails it is shown as such,
        // and what started it can't be told either.
        auto program = program_as(parent, kAncestor);
        // One that ended meanwhile ends the chain, as one that can't be
        // described does.
        if (!program && program.error().to_string() == kWentAway) break;
        if (!program) {
            out.ancestors.push_back(Process{"", std::nullopt, parent, program.error().to_string()});
            break;
        }
        next->process.path = program->path;
        out.ancestors.push_back(std::move(next->process));
        parent = next->parent;
    }
    return out;
}

}  // namespace

io::Result<Program> program_of(pid_t pid) { return program_as(pid, kAsker); }

namespace testing {
void on_lookup(std::function<void(const std::string& path)> hook) { lookup_hook() = std::move(hook); }
}  // namespace testing

struct Lookups::Count {
    std::mutex mutex;
    // Wakes the callers waiting for their lookup's end or their turn.
    std::condition_variable changed;
    std::size_t running = 0;         // threads booked and not ended, held ones too
    std::size_t held = 0;            // of those, the ones whose caller stopped waiting
    std::deque<std::uint64_t> line;  // the turns of the callers waiting for a thread
    std::uint64_t next_turn = 0;
};

namespace {
constexpr std::string_view kHeld = "too many lookups of the owner's programs are held";
constexpr std::string_view kBusy = "too many of the owner's programs were being looked up at once";
constexpr std::string_view kLate = "looking up its program didn't end in time";

// One lookup's end, under the count's mutex.
struct Ending {
    bool done = false;
    bool held = false;
};
}  // namespace

Lookups::Lookups(std::chrono::milliseconds limit, std::size_t most_held, std::size_t most_running)
    : limit_(limit),
      most_held_(most_held),
      most_running_(most_running),
      count_(std::make_shared<Count>()) {}

std::size_t Lookups::running() const {
    std::lock_guard lock(count_->mutex);
    return count_->running;
}

std::size_t Lookups::held() const {
    std::lock_guard lock(count_->mutex);
    return count_->held;
}

io::Result<void> Lookups::run(std::function<void()> job) const {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    Count& c = *count_;
    {
        std::unique_lock lock(c.mutex);
        if (c.held >= most_held_) return io::fail(io::Error::other(kHeld));
        // A thread is booked before it is started, in turn: whoever came
        // first takes the next one that is given back.
        if (c.running >= most_running_ || !c.line.empty()) {
            const std::uint64_t turn = c.next_turn++;
            c.line.push_back(turn);
            const bool turned = c.changed.wait_until(lock, deadline, [&] {
                return c.held >= most_held_ ||
                       (c.line.front() == turn && c.running < most_running_);
            });
            c.line.erase(std::find(c.line.begin(), c.line.end(), turn));
            c.changed.notify_all();  // the next in line may now be first
            if (c.held >= most_held_) return io::fail(io::Error::other(kHeld));
            if (!turned) return io::fail(io::Error::other(kBusy));
        }
        ++c.running;
    }
    auto ending = std::make_shared<Ending>();
    auto started = threads::start([job = std::move(job), ending, count = count_] {
        job();
        {
            std::lock_guard lock(count->mutex);
            ending->done = true;
            --count->running;
            if (ending->held) --count->held;
        }
        count->changed.notify_all();
    });
    if (!started) {
        {
            std::lock_guard lock(c.mutex);
            --c.running;
        }
        c.changed.notify_all();
        return io::fail(
            io::Error::os(started.error().os_code(),
                          threads::not_started("look up its program", started.error())));
    }
    std::unique_lock lock(c.mutex);
    if (!c.changed.wait_until(lock, deadline, [&] { return ending->done; })) {
        // Past its time: its thread is left to end when the kernel lets it,
        // and counts against the limit until then.
        ending->held = true;
        ++c.held;
        c.changed.notify_all();  // callers waiting their turn may be refused now
        return io::fail(io::Error::other(kLate));
    }
    return {};
}

io::Result<Accepted> Accepted::of(int connection, Moment at, const Lookups* lookups) {
    auto process = PeerProcess::of(connection);
    if (!process) return io::fail(process.error());
    const pid_t pid = process->pid();
    auto program = std::make_shared<io::Result<Program>>(io::fail(io::Error::other("not read")));
    if (lookups) {
        auto ran = lookups->run([program, pid] { *program = program_of(pid); });
        if (!ran) return io::fail(ran.error());
    } else {
        *program = program_of(pid);
    }
    // A program that ended is the likelier reason, and the clearer one.
    if (auto there = process->still_there(at); !there) return io::fail(there.error());
    if (!*program) return io::fail(program->error());
    return Accepted{std::move(*process), at, std::move(**program)};
}

io::Result<Caller> peer(const Accepted& accepted, const Lookups* lookups) {
    const PeerProcess& process = accepted.process;
    const pid_t pid = process.pid();
    auto looked = std::make_shared<Looked>();
    if (lookups) {
        auto ran = lookups->run([looked, pid] { *looked = look(pid); });
        if (!ran) return io::fail(ran.error());
    } else {
        *looked = look(pid);
    }
    // What was read is this process's only if it is still there after.
    if (auto there = process.still_there(accepted.at); !there) return io::fail(there.error());
    if (!looked->first) return io::fail(looked->first.error());
    if (!looked->now) return io::fail(looked->now.error());
    const Program& then = accepted.program;
    const Program& now = *looked->now;
    if (now != then || looked->first->process.path != then.path) {
        const std::string& after = now.path != then.path ? now.path : looked->first->process.path;
        return io::fail(changed(then.path, after));
    }

    Caller caller;
    caller.chain.push_back(std::move(looked->first->process));
    for (auto& p : looked->ancestors) caller.chain.push_back(std::move(p));
    return caller;
}

}  // namespace relvo_mac::caller
