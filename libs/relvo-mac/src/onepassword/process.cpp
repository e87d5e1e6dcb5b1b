#include "relvo_mac/onepassword/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "onepassword/internal.hpp"

namespace relvo_mac::onepassword {

using internal::has_nul;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooLarge = "output too large";

// The chunk read_into_vec reads at a time.
constexpr std::size_t kChunk = 1024;

io::Result<void> close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return io::fail_errno();
    return {};
}

int whole_millis(std::chrono::nanoseconds wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1 << 30));
}

// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;

    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attr) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::vector<EnvPair> kept_env() {
    static constexpr std::array<const char*, 6> kKept = {"HOME",    "USER",            "LOGNAME",
                                                         "TMPDIR",  "XDG_CONFIG_HOME", "LANG"};
    std::vector<EnvPair> pairs;
    for (const char* name : kKept)
        if (const char* value = std::getenv(name)) pairs.push_back({name, value});
    pairs.push_back({"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"});
    pairs.push_back({"OP_BIOMETRIC_UNLOCK_ENABLED", "false"});
    return pairs;
}

io::Result<CEnv> CEnv::create(std::span<const EnvPair> pairs) {
    CEnv env;
    env.strings_.reserve(pairs.size());
    for (const auto& p : pairs) {
        if (has_nul(p.name) || has_nul(p.value)) return io::fail(io::Error::os(EINVAL));
        env.strings_.push_back(p.name + "=" + p.value);
    }
    // The strings live in the vector's own allocation, which a move hands
    // over unchanged, so these pointers stay valid when the CEnv moves.
    for (auto& s : env.strings_) env.pointers_.push_back(s.data());
    env.pointers_.push_back(nullptr);
    return env;
}

io::Result<Pty> Pty::open() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return io::fail_errno();
    io::OwnedFd m(master), s(slave);
    if (auto r = close_on_exec(master); !r) return io::fail(r.error());
    if (auto r = close_on_exec(slave); !r) return io::fail(r.error());
    // Without echo, the password typed on the master never comes back as
    // output, where it would land in the sign-in's output buffer.
    termios t{};
    if (::tcgetattr(slave, &t) != 0) return io::fail_errno();
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (::tcsetattr(slave, TCSANOW, &t) != 0) return io::fail_errno();
    char name[128];
    if (const int e = ::ptsname_r(master, name, sizeof name); e != 0) return io::fail(io::Error::os(e));
    return Pty(name, std::move(m), std::move(s));
}

io::Result<std::pair<io::OwnedFd, io::OwnedFd>> pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return io::fail_errno();
    return std::pair{io::OwnedFd(fds[0]), io::OwnedFd(fds[1])};
}

// Close-on-exec by nature; -1 where the kernel has no process descriptors.
Child::Child(pid_t pid) noexcept : pid_(pid), exited_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

Child::~Child() {
    if (pid_ <= 0 || reaped_) return;
    // The whole group first: `op` may have started helpers of its own that
    // still hold its output open.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

io::Result<bool> Child::poll() {
    if (reaped_) return true;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) return io::fail_errno();
    }
}

OpResult<bool> Child::wait(Clock::time_point deadline) {
    for (;;) {
        auto done = poll();
        if (!done) return fail(done.error());
        // The core-dump bit says nothing about how the run went.
        if (*done) return (status_ & ~0x80) == 0;
        const auto now = Clock::now();
        if (now >= deadline) return fail(OpError::timed_out(kFinishing));
        // At most 10 ms a turn, ending as soon as the child exits: a run's
        // output ends a little before its exit can be reaped, and a fixed
        // sleep would add up to a whole turn to nearly every run of `op`.
        const auto turn = std::min<Clock::duration>(10ms, deadline - now);
        if (exited_.valid()) {
            pollfd p{exited_.get(), POLLIN, 0};
            (void)::poll(&p, 1, std::max(1, whole_millis(turn)));
        } else {
            std::this_thread::sleep_for(turn);
        }
    }
}

OpResult<Child> spawn_op(const std::filesystem::path& path, std::span<const std::string> args,
                         char* const* env, const Streams& streams) {
    const auto bad = [] { return fail(io::Error::os(EINVAL)); };
    const std::string program = path.string();
    if (has_nul(program)) return bad();
    for (const auto& a : args)
        if (has_nul(a)) return bad();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    const auto check = [](int e) -> OpResult<void> {
        if (e != 0) return fail(io::Error::os(e));
        return {};
    };
    if (auto r = check(posix_spawnattr_init(&setup.attr)); !r) return std::unexpected(r.error());
    setup.have_attr = true;
    if (auto r = check(posix_spawn_file_actions_init(&setup.actions)); !r) return std::unexpected(r.error());
    setup.have_actions = true;

    // A session of its own makes `op` the leader of a process group that
    // can be killed whole, and lets it take its terminal as controlling one.
    if (auto r = check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID)); !r)
        return std::unexpected(r.error());
    auto* actions = &setup.actions;
    if (const auto* t = std::get_if<TerminalStreams>(&streams)) {
        if (auto r = check(posix_spawn_file_actions_addopen(actions, 0, t->slave_name, O_RDWR, 0)); !r)
            return std::unexpected(r.error());
        if (auto r = check(posix_spawn_file_actions_adddup2(actions, 0, 1)); !r) return std::unexpected(r.error());
        if (auto r = check(posix_spawn_file_actions_adddup2(actions, 0, 2)); !r) return std::unexpected(r.error());
    } else {
        const auto& p = std::get<PipeStreams>(streams);
        if (auto r = check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)); !r)
            return std::unexpected(r.error());
        if (auto r = check(posix_spawn_file_actions_adddup2(actions, p.out, 1)); !r)
            return std::unexpected(r.error());
        if (auto r = check(posix_spawn_file_actions_adddup2(actions, p.err, 2)); !r)
            return std::unexpected(r.error());
    }
    // Last, once 1 and 2 are in place: nothing else of this process (its
    // sockets, the state file, other runs' pipes) reaches `op`, whether or
    // not it was opened close-on-exec.
    if (auto r = check(posix_spawn_file_actions_addclosefrom_np(actions, 3)); !r) return std::unexpected(r.error());

    pid_t pid = -1;
    if (auto r = check(::posix_spawn(&pid, program.c_str(), actions, &setup.attr, argv.data(), env)); !r)
        return std::unexpected(r.error());
    return Child(pid);
}

io::Result<ReadStep> read_raw(int fd, std::span<std::uint8_t> out, std::chrono::nanoseconds wait, int wake) {
    if (out.empty()) return io::fail(io::Error::other(kTooLarge));
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, whole_millis(wait));
    if (n < 0) {
        if (errno == EINTR) return ReadStep::nothing();
        return io::fail_errno();
    }
    if (n == 0 || (p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) return ReadStep::nothing();
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got > 0) return ReadStep::bytes(static_cast<std::size_t>(got));
    if (got == 0) return ReadStep::end();
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return ReadStep::nothing();
    if (errno == EIO) return ReadStep::end();
    return io::fail_errno();
}

io::Result<ReadStep> read_into_vec(int fd, std::vector<std::uint8_t>& buffer, std::size_t cap,
                                   std::chrono::nanoseconds wait, int wake) {
    std::array<std::uint8_t, kChunk> chunk{};
    auto step = read_raw(fd, chunk, wait, wake);
    if (step && step->kind == ReadStep::Kind::Bytes) {
        if (buffer.size() + step->count > cap) return io::fail(io::Error::other(kTooLarge));
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(step->count));
    }
    return step;
}

io::Result<Collected> run_collecting(const std::filesystem::path& path, std::span<const std::string> args,
                                     char* const* env, std::size_t cap) {
    const auto io_error = [](const OpError& e) { return io::fail(e.io_error() ? *e.io_error() : io::Error::other(e.to_string())); };
    auto out_pipe = pipe();
    if (!out_pipe) return io::fail(out_pipe.error());
    auto err_pipe = pipe();
    if (!err_pipe) return io::fail(err_pipe.error());
    auto child = spawn_op(path, args, env, PipeStreams{out_pipe->second.get(), err_pipe->second.get()});
    if (!child) return io_error(child.error());
    // Only the child holds the write ends now, so its exit ends both streams.
    out_pipe->second.reset();
    err_pipe->second.reset();
    io::OwnedFd streams[2] = {std::move(out_pipe->first), std::move(err_pipe->first)};
    Collected collected;
    std::vector<std::uint8_t>* into[2] = {&collected.out, &collected.err};
    while (streams[0].valid() || streams[1].valid()) {
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].valid()) continue;
            const auto wait = streams[1 - i].valid() ? 25ms : 1000ms;
            auto step = read_into_vec(streams[i].get(), *into[i], cap, wait);
            if (!step) return io::fail(step.error());
            if (step->kind == ReadStep::Kind::End) streams[i].reset();
        }
    }
    auto ok = child->wait(Clock::time_point::max());
    if (!ok) return io_error(ok.error());
    collected.success = *ok;
    return collected;
}

OpResult<void> write_all(int fd, crypto::ByteView bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (Clock::now() >= deadline) return fail(OpError::timed_out(kSigningIn));
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io::Error::os(errno));
        }
        if (n == 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(io::Error::os(errno));
        }
        done += static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace relvo_mac::onepassword
