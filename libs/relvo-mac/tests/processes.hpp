// Programs a test starts, each ended by its pid when the test is done with
// it, and folders it makes, each removed afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/fd.hpp"

extern char** environ;

namespace relvo_mac::test {

// Starts a program with standard input from `in` (/dev/null when -1) and
// standard output and error on `out` and `err`, in folder `cwd` when one is
// given; its environment is this process's with `extra_env` before it. Its
// pid, or -1 when it couldn't be started. It is killed when the thread that
// started it ends, so that nothing a test started outlives the test however
// it ends (a time limit, an abort); a program started on a thread of the
// test's is waited for there. Everything is made before the fork: the
// child of a process with threads makes only calls that take no lock until
// it execs, and tells why an exec failed through a pipe that the exec
// closes.
inline pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
                   const std::vector<std::string>& extra_env = {}, const std::string& cwd = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        ADD_FAILURE() << argv[0] << ": pipe2: " << std::strerror(errno);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(told[0]);
        int failed = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (in < 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || (null != 0 && (::dup2(null, 0) < 0 || ::close(null) != 0))) failed = errno;
        } else if (::dup2(in, 0) < 0) {
            failed = errno;
        }
        if (!failed && out != 1 && ::dup2(out, 1) < 0) failed = errno;
        if (!failed && err != 2 && ::dup2(err, 2) < 0) failed = errno;
        if (!failed && !cwd.empty() && ::chdir(cwd.c_str()) != 0) failed = errno;
        if (!failed) {
            ::execve(args[0], args.data(), envp.data());
            failed = errno;
        }
        (void)!::write(told[1], &failed, sizeof failed);
        ::_exit(127);
    }
    ::close(told[1]);
    int failed = pid < 0 ? errno : 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(told[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof failed)) failed = 0;
        if (failed != 0) ::waitpid(pid, nullptr, 0);
    }
    ::close(told[0]);
    EXPECT_EQ(failed, 0) << argv[0] << ": " << std::strerror(failed);
    return failed == 0 ? pid : -1;
}

// A started program; `input` is its standard input and `output` its
// standard output, when asked for.
class Child {
public:
    Child(const std::vector<std::string>& argv, bool pipes, const std::string& cwd = "") {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipes) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        }
        pid_ = spawn(argv, in[0], pipes ? out[1] : 1, 2, {}, cwd);
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            input = io::OwnedFd(in[1]);
            output = io::OwnedFd(out[0]);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }

    // Its exit status, once it has ended by itself.
    int wait() {
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    io::OwnedFd input;
    io::OwnedFd output;

private:
    pid_t pid_ = -1;
};

// All of the bytes into a pipe (a child's standard input). A child that
// has gone makes it fail instead of ending the test with SIGPIPE.
inline bool write_pipe(int fd, crypto::ByteView bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A fresh folder, removed with everything in it afterwards.
class Folder {
public:
    explicit Folder(std::string parent = "/tmp") {
        std::string templ = parent + "/relvo-test-XXXXXX";
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A program run to its end: its exit status (-1 when a signal ended it) and
// what it wrote on standard output and error, kept apart in files of
// `scratch`.
struct Finished {
    int status;
    std::string out;
    std::string err;
};

inline Finished run_to_end(const Folder& scratch, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env = {}) {
    const std::string out = scratch / "run.out", err = scratch / "run.err";
    Finished finished{-1, {}, {}};
    {
        io::OwnedFd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        io::OwnedFd e(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const pid_t pid = spawn(argv, -1, o.get(), e.get(), extra_env);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) finished.status = WEXITSTATUS(status);
    }
    const auto text = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    finished.out = text(out);
    finished.err = text(err);
    return finished;
}

// Why a process can't take a user and mount namespace of its own here
// (unshare -Urm), or nothing when it can.
inline std::optional<std::string> no_namespaces() {
    if (!std::filesystem::exists("/usr/bin/unshare")) return "no unshare(1) here";
    Folder scratch;
    const auto tried = run_to_end(scratch, {"/usr/bin/unshare", "-Urm", "/bin/true"});
    if (tried.status != 0) return "user namespaces are off here: " + tried.err;
    return std::nullopt;
}

// The bound of a wait in a test for something that is bound to come: it
// only keeps a hang from holding the suite, so it is sized past the
// slowest build (a sanitizer's) on a loaded machine, never to a speed.
inline constexpr std::chrono::minutes kHang{3};

// Whether `done()` came true within the time, asked every 10 ms.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace relvo_mac::test
