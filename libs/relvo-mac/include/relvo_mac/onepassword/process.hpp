// The process primitives under every run of `op`: the environment it gets,
// the pseudo-terminal it prompts on, spawning it in a session of its own
// with nothing inherited but descriptors 0, 1 and 2, and bounded reads and
// writes on its streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/deadline/watchdog.hpp"
#include "relvo_mac/io/error.hpp"
#include "relvo_mac/io/fd.hpp"
#include "relvo_mac/onepassword/error.hpp"

namespace relvo_mac::onepassword {

using deadline::Clock;

struct EnvPair {
    std::string name;
    std::string value;
    bool operator==(const EnvPair&) const = default;
};

// The only environment `op` ever sees, in this order: HOME, USER, LOGNAME,
// TMPDIR, XDG_CONFIG_HOME and LANG with this process's values, each only
// when it is set here (an unset one is left out, not passed empty); then a
// fixed PATH; then biometric unlock turned off, so that `op` never waits for
// a desktop prompt that no one at a daemon can answer.
std::vector<EnvPair> kept_env();

// Pairs in the form posix_spawn takes: "NAME=value" strings and the
// NULL-terminated array of pointers to them. Holds nothing secret.
class CEnv {
public:
    // "invalid argument" when a name or value holds a NUL byte.
    static io::Result<CEnv> create(std::span<const EnvPair> pairs);

    CEnv(CEnv&&) noexcept = default;
    CEnv& operator=(CEnv&&) noexcept = default;

    char* const* get() const noexcept { return pointers_.data(); }

private:
    CEnv() = default;

    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// A pseudo-terminal for `op`'s password prompt, with echo turned off on the
// child's side so that nothing typed comes back on the master. Both ends are
// closed when it is dropped.
class Pty {
public:
    static io::Result<Pty> open();

    // The child's end as a device name, which the spawned process opens as
    // its terminal.
    const char* slave_name() const noexcept { return name_.c_str(); }
    int master() const noexcept { return master_.get(); }
    int slave() const noexcept { return slave_.get(); }

private:
    Pty(std::string name, io::OwnedFd master, io::OwnedFd slave)
        : name_(std::move(name)), master_(std::move(master)), slave_(std::move(slave)) {}

    std::string name_;
    io::OwnedFd master_;
    io::OwnedFd slave_;
};

// A read end and a write end, both closed on exec.
io::Result<std::pair<io::OwnedFd, io::OwnedFd>> pipe();

// A spawned `op`. A child that is dropped before it has been reaped is
// killed with its whole process group and reaped, so an error on any path
// leaves nothing of the run behind.
class Child {
public:
    explicit Child(pid_t pid) noexcept;
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          exited_(std::move(other.exited_)),
          reaped_(other.reaped_),
          status_(other.status_) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    bool reaped() const noexcept { return reaped_; }
    // A descriptor that polls readable once the child has exited, or -1
    // where the system has none; a wait on the child's output that also
    // watches it ends when the child does.
    int exited() const noexcept { return exited_.get(); }
    // The wait status; meaningful once reaped.
    int status() const noexcept { return status_; }

    // One waitpid without blocking; whether the child has been reaped.
    io::Result<bool> poll();
    // Whether `op` exited normally with status 0; TimedOut with "finish"
    // once the deadline passes with the child still running.
    OpResult<bool> wait(Clock::time_point deadline);

private:
    pid_t pid_;
    io::OwnedFd exited_;
    bool reaped_ = false;
    int status_ = 0;
};

// Where the child's standard streams go: its terminal, or descriptor 0 on
// /dev/null and 1 and 2 on the write ends of two pipes.
struct TerminalStreams {
    const char* slave_name;
};
struct PipeStreams {
    int out;
    int err;
};
using Streams = std::variant<TerminalStreams, PipeStreams>;

// Runs `path` with argument 0 the path itself, then `args`, directly (never
// through a shell), as the leader of a new session and process group, with
// `env` as its whole environment and no descriptor but 0, 1 and 2.
OpResult<Child> spawn_op(const std::filesystem::path& path, std::span<const std::string> args,
                         char* const* env, const Streams& streams);

// One bounded read: some bytes, nothing yet, or the end of the stream.
struct ReadStep {
    enum class Kind { Bytes, Nothing, End };
    Kind kind;
    std::size_t count = 0;

    static ReadStep bytes(std::size_t n) { return {Kind::Bytes, n}; }
    static ReadStep nothing() { return {Kind::Nothing, 0}; }
    static ReadStep end() { return {Kind::End, 0}; }
};

// Waits at most `wait` (in whole milliseconds) for input, or until `wake`
// (when not -1) polls readable, then reads at most out.size() bytes. An
// empty `out` is the error "output too large". A terminal master's EIO,
// which it reports once the child's side has closed, is the end of the
// stream.
io::Result<ReadStep> read_raw(int fd, std::span<std::uint8_t> out, std::chrono::nanoseconds wait, int wake = -1);

// Reads at most 1024 bytes and appends them; "output too large" when the
// buffer would grow past `cap`.
io::Result<ReadStep> read_into_vec(int fd, std::vector<std::uint8_t>& buffer, std::size_t cap,
                                   std::chrono::nanoseconds wait, int wake = -1);

// How a run without a terminal and without a time limit went: whether it
// exited with status 0, and all it wrote on each stream.
struct Collected {
    bool success = false;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> err;
};

// Runs the program as spawn_op does, standard input from /dev/null, and
// collects both of its streams to their ends ("output too large" past
// `cap` bytes on either), then waits for it.
io::Result<Collected> run_collecting(const std::filesystem::path& path, std::span<const std::string> args,
                                     char* const* env, std::size_t cap);

// Writes all of `bytes` to a terminal, polling in 50 ms steps; TimedOut with
// "sign in" once the deadline has passed.
OpResult<void> write_all(int fd, crypto::ByteView bytes, Clock::time_point deadline);

}  // namespace relvo_mac::onepassword
