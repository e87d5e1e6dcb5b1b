// For tests that need a relay: a fresh test certificate authority in a
// temporary folder, and the relvo-relay program running on a free loopback
// port, ended by its pid when the test lets go of it. Link the
// relvo-relay-testing target (it names the program and the CA script).
//
// Nothing outlives the test however it ends: a program started here is
// killed when the thread that started it ends (a test killed at its time
// limit, or aborted, takes its relays with it), and each temporary folder
// is removed by a sweeper of its own once the test has gone without
// removing it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace relvo_relay_testing {

struct Ran {
    int status = -1;  // exit status, or -1 when killed or not run
    std::string out;
};

// Starts the program (no shell) with its standard output into the pipe
// (and, given `in_fd`, its standard input from it; given `err_fd`, its
// standard error into it); the child exits 127 if it can't be run. It is
// killed when the thread that started it ends (a parent already gone by
// the time that took hold ends it at once), so a program started on a
// thread of the test's is waited for on that thread. Everything is made
// before the fork: the child of a process with threads may only make calls
// that take no lock until it execs.
inline pid_t start_with_stdout(const std::vector<std::string>& argv, int out_fd, int in_fd = -1, int err_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        if (dup2(out_fd, STDOUT_FILENO) < 0 || (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0) ||
            (err_fd >= 0 && dup2(err_fd, STDERR_FILENO) < 0))
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs a program (no shell) and returns its standard output (and, with
// `with_errors`, its standard error with it); a program still running at
// the deadline is killed by its pid.
inline Ran run(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(300), bool with_errors = false) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = start_with_stdout(argv, pipe_fds[1], -1, with_errors ? pipe_fds[1] : -1);
    if (pid < 0) return {};
    close(pipe_fds[1]);
    Ran ran;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        ran.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Resident memory of a process in bytes (VmRSS), 0 if it can't be read.
inline std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A temporary folder of its own, removed with everything in it when
// dropped; should the test end without dropping it (killed, aborted), its
// sweeper removes it. The sweeper is a shell waiting for the end of a pipe
// whose only writer is this process: ended by its pid when the folder is
// dropped, it sees the end only once the test has gone. It runs in a
// process group of its own, so that what ends the test's group leaves it
// to do its work.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "relvo-relay-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // A program it ran may still be writing there as the test goes: a
        // second try after it has been killed.
        const std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "read -r _ || rm -rf -- \"$1\" 2>/dev/null || { sleep 1; rm -rf -- \"$1\"; }", "sweeper",
            path_.string()};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        sweeper_ = fork();
        if (sweeper_ == 0) {
            const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (setpgid(0, 0) != 0 || quiet < 0 || dup2(fds[0], STDIN_FILENO) < 0 ||
                dup2(quiet, STDOUT_FILENO) < 0 || dup2(quiet, STDERR_FILENO) < 0)
                _exit(127);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[0]);
        done_ = fds[1];
        if (sweeper_ < 0) {
            close(done_);
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
            throw std::runtime_error("fork failed");
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        kill(sweeper_, SIGKILL);
        while (waitpid(sweeper_, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(done_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    pid_t sweeper_ = -1;
    int done_ = -1;  // the sweeper's pipe
};

// tools/test-ca/make-ca run into a fresh folder.
class TestCa {
public:
    TestCa() {
        const Ran ran = run({"/bin/bash", BREVANT_MAKE_TEST_CA, dir_.path().string()});
        if (ran.status != 0) throw std::runtime_error("make-ca failed");
    }
    std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
    std::filesystem::path cert() const { return dir_.path() / "server.pem"; }
    std::filesystem::path key() const { return dir_.path() / "server.key"; }

private:
    TempDir dir_;
};

// relvo-relay on "localhost:0" with the CA's server certificate; `extra`
// arguments follow (such as "--wake-refusals"). Unless they name a
// "--store", the relay keeps its rooms in a temporary folder of its own. Ended with SIGTERM by pid
// when dropped. With `keep_output`, the read end of its standard output
// stays open (output_fd()) past the line it prints when it listens: a test
// may read it, or leave it unread.
class RelayProcess {
public:
    explicit RelayProcess(const TestCa& ca, const std::vector<std::string>& extra = {}, bool keep_output = false) {
        std::vector<std::string> argv = {RELVO_RELAY_PROGRAM, "--listen", "localhost:0", "--cert",
                                         ca.cert().string(), "--key", ca.key().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (std::ranges::find(extra, std::string("--store")) == extra.end()) {
            store_ = std::make_unique<TempDir>();
            argv.insert(argv.end(), {"--store", store_->path().string()});
        }
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = start_with_stdout(argv, pipe_fds[1]);
        if (pid_ < 0) throw std::runtime_error("fork failed");
        close(pipe_fds[1]);
        // "relvo-relay: listening on localhost:PORT\n"
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        if (keep_output) output_fd_ = pipe_fds[0];
        else close(pipe_fds[0]);
        rest_ = line.substr(std::min(line.size(), line.find('\n') + 1));
        line_ = line.substr(0, line.find('\n'));
        const std::string prefix = "relvo-relay: listening on localhost:";
        if (!line_.starts_with(prefix)) {
            stop();
            throw std::runtime_error("relvo-relay didn't start: " + line_);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line_.substr(prefix.size())));
    }
    ~RelayProcess() {
        stop();
        if (output_fd_ >= 0) close(output_fd_);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    pid_t pid() const noexcept { return pid_; }
    // The store's folder made for it; empty when the test named one.
    std::filesystem::path store() const { return store_ ? store_->path() : std::filesystem::path(); }
    const std::string& line() const noexcept { return line_; }
    std::string url() const { return "wss://localhost:" + std::to_string(port_); }
    // With keep_output: the pipe's read end, and what came after the
    // listening line in the same read.
    int output_fd() const noexcept { return output_fd_; }
    const std::string& output_read() const noexcept { return rest_; }

    // Whether the process is still running (reaps it if it ended).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL after five seconds; the exit status (−1 when
    // killed by a signal).
    int stop() {
        if (pid_ <= 0) return exit_status_;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (!running()) return exit_status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_status_ = -1;
        return exit_status_;
    }

private:
    std::unique_ptr<TempDir> store_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::uint16_t port_ = 0;
    std::string line_;
    std::string rest_;
    int output_fd_ = -1;
};

// The test CA, made once per test process.
inline const TestCa& test_ca() {
    static const TestCa ca;
    return ca;
}

}  // namespace relvo_relay_testing
