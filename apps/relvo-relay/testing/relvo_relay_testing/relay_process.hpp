// For tests that need a relay: a fresh test certificate authority in a
// temporary folder, and the relvo-relay program running on a free loopback
// port, ended by its pid when the test lets go of it. Link the
// relvo-relay-testing target (it names the program and the CA script).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// (and, given `in_fd`, its standard input from it); the child exits 127 if
// it can't be run. Everything is made before the fork: the child of a
// process with threads may only make calls that take no lock until it
// execs.
inline pid_t start_with_stdout(const std::vector<std::string>& argv, int out_fd, int in_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out_fd, STDOUT_FILENO) < 0 || (in_fd >= 0 && dup2(in_fd, STDIN_FILENO) < 0)) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs a program (no shell) and returns its standard output; a program
// still running at the deadline is killed by its pid.
inline Ran run(const std::vector<std::string>& argv,
               std::chrono::seconds limit = std::chrono::seconds(300)) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = start_with_stdout(argv, pipe_fds[1]);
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

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "relvo-relay-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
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
