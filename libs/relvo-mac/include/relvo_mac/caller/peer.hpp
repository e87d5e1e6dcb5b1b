// Who asked: the program at the other end of a Unix socket and the chain of
// programs that started it, from the kernel (the socket's peer credentials
// and /proc), never from anything the program sent.
//
// Reading another user's /proc/PID/exe and /proc/PID/cwd needs ptrace
// access; the hidden user that serves has CAP_SYS_PTRACE for it and nothing
// else. Without it every describe fails with the system's error.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
    bool operator==(const Process&) const = default;
};

// The asking process first, then its parent, grandparent and so on: at
// least one and at most kMaxChain entries, never process 1 or 0 among the
// ancestors.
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

// The chain of the program at the other end of `connection`, accepted at
// `accepted`. Describing the asking program must succeed and it must still
// be there afterwards; an ancestor that cannot be described ends the chain.
io::Result<Caller> peer(int connection, Moment accepted);

}  // namespace relvo_mac::caller
