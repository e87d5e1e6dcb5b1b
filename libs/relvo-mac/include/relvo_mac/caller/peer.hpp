// Who asked: the program at the other end of a Unix socket and the chain of
// programs that started it, from the kernel (the socket's peer credentials
// and /proc), never from anything the program sent.
//
// Reading another user's /proc/PID/exe and /proc/PID/cwd needs ptrace
// access; the hidden user that serves has CAP_SYS_PTRACE for it and nothing
// else. Without it every describe fails with the system's error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"

namespace relvo_mac::caller {

// One process of the chain. Texts that are not UTF-8 have U+FFFD in place
// of each bad byte.
struct Process {
    std::string path;                   // its executable
    std::optional<std::string> folder;  // its working folder, when readable
    std::int32_t pid;
    // Why its path names nothing, for the one ancestor whose path failed
    // the asker's rule (program_of): its path and folder are then empty,
    // and the chain ends with it.
    std::optional<std::string> unverified = std::nullopt;
    bool operator==(const Process&) const = default;
};

// The asking process first, then its parent, grandparent and so on: at
// least one and at most kMaxChain entries, never process 1 or 0 among the
// ancestors. Every program of it is named by program_of's rule; the first
// ancestor that fails it is there as unverified, and ends the chain.
struct Caller {
    std::vector<Process> chain;
};

inline constexpr std::size_t kMaxChain = 8;

// A moment on the clock of a process's start time (clock ticks since boot),
// so that the two can be compared.
struct Moment {
    std::uint64_t ticks;
    static Moment now();
};

struct Described {
    Process process;
    pid_t parent;
};

// The process and its parent's pid, from /proc/PID.
io::Result<Described> describe(pid_t pid);

// The process that connected, held so that its pid cannot silently come to
// name another program: a pidfd taken from the socket itself where the
// kernel offers it (SO_PEERPIDFD, Linux 6.5 on), else opened from the
// connect-time pid at once. In that second case a pid that was reused
// between the connect and this call is not caught.
//
// A pidfd pins the process, not the program it runs: the process may exec
// another program at any time, and a child it forked may hold the same
// connection and write on it. The kernel ties neither the writer of the
// bytes nor the connect to a program; what the helper can pin is the
// program the connecting process runs, read when the connection is taken
// (Accepted) and again once the request is in (peer).
class PeerProcess {
public:
    static io::Result<PeerProcess> of(int connection);

    pid_t pid() const noexcept { return pid_; }

    // Still the program that connected: alive, and started no later than
    // `accepted`, the moment its connection was accepted. Otherwise the
    // error "the asking program went away". What was read of /proc/PID
    // before this passes is that program's.
    io::Result<void> still_there(Moment accepted) const;

private:
    PeerProcess(io::OwnedFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

    io::OwnedFd pidfd_;
    pid_t pid_;
};

// The program a process runs at one moment: its path (as Process::path
// shows it) and the file itself, so that another file put at the same
// path is another program.
struct Program {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Program&) const = default;
};

// The program process `pid` runs now, from /proc/PID/exe, when its path
// names it as the person's programs see the files: the process has the
// root folder and mount namespace of process 1 (the helper's own view
// where /proc/1 isn't its to read; under its service its own is a
// sandbox), and either
// - the path lies, by process 1's mount table, on the mount of the file it
//   runs, and the file at the path, looked up in that root without
//   following a link or crossing into another mount below the mount's own
//   folder, is that file; or
// - the kernel marked the path " (deleted)" (the file was removed from
//   there, or replaced, as an upgrade does, since the program started) and
//   the path's folder lies, by that table, on the file's mount. Nothing is
//   looked up for this: the folder may have been swapped for a link to
//   anywhere since.
// Otherwise one of the errors "the asking program runs in a root folder of
// its own", "the asking program runs in a mount namespace of its own",
// "the asking program isn't the file at \"PATH\"" or "the asking
// program's path \"PATH\" changed: a link lies on it now": whoever may
// mount in a namespace of its own (any program, through a user namespace)
// can otherwise put itself at any path.
//
// Only the lookup of the first case searches folders only their owner may
// enter (hardening::FolderSearch), and only once the mount table put the
// path on the file's own mount: it walks the folders the kernel named as
// those the running file lies in, so its answer tells the asker no more
// than whether the file it runs is the file at the path it runs from.
io::Result<Program> program_of(pid_t pid);

// Runs the lookups of callers' programs each on a thread of its own and
// waits for each at most `limit`: a lookup can wait on a file system that
// never answers (a FUSE or network mount on the path), and then only the
// caller it was for is refused, with "looking up its program didn't end in
// time". A lookup that never ends keeps its thread and is held from then
// on; while `most_held` are, every lookup is refused at once with "too
// many lookups of the owner's programs are held". Lookups within their
// time never count against that: at most `most_running` threads (held
// ones too) run at once, each booked before it is started, and a caller
// beyond them waits its turn within its own limit, refused once that
// passes with "too many of the owner's programs were being looked up at
// once". A thread that can't be started refuses that caller alone ("couldn't
// start a thread to look up its program: …"). One per owner.
class Lookups {
public:
    static constexpr std::size_t kMostHeld = 8;
    static constexpr std::size_t kMostRunning = 16;
    static constexpr std::chrono::milliseconds kLimit{5'000};

    explicit Lookups(std::chrono::milliseconds limit = kLimit, std::size_t most_held = kMostHeld,
                     std::size_t most_running = kMostRunning);

    // Runs `job` on a thread of its own and waits, its turn included, until
    // it ends or the limit passes: the job hands its result back through
    // what it holds, which must outlive the wait.
    io::Result<void> run(std::function<void()> job) const;

    // Lookups started and not yet ended, held ones too.
    std::size_t running() const;
    // Of those, the ones past their time.
    std::size_t held() const;

private:
    struct Count;
    std::chrono::milliseconds limit_;
    std::size_t most_held_;
    std::size_t most_running_;
    std::shared_ptr<Count> count_;
};

namespace testing {
// Called on the looking thread with the path just before each lookup of a
// caller's program in the file system; nothing when empty. Tests hold a
// lookup here as a mount that never answers would.
void on_lookup(std::function<void(const std::string& path)> hook);
}  // namespace testing

// The asking process as the helper took it when it accepted the
// connection: held by its pidfd, with the program it ran then.
struct Accepted {
    PeerProcess process;
    Moment at;
    Program program;

    // Takes hold of the process at the other end of `connection`, accepted
    // at `at`, and reads its program; a process that is no longer the one
    // that connected is "the asking program went away". With `lookups`,
    // the program is read on a thread of theirs.
    static io::Result<Accepted> of(int connection, Moment at, const Lookups* lookups = nullptr);
};

// The chain of the program at the other end of the connection that was
// `accepted`. Describing the asking program must succeed and it must still
// be there afterwards; an ancestor that cannot be described ends the chain.
// A process that runs another program than it did when its connection was
// accepted is the error "the asking program changed from \"A\" to \"B\"
// while it asked" (each path quoted and escaped): the request may have been
// written by either, so it is no one's to show. With `lookups`, the chain
// is read on a thread of theirs.
io::Result<Caller> peer(const Accepted& accepted, const Lookups* lookups = nullptr);

}  // namespace relvo_mac::caller
