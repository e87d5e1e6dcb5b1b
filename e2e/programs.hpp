// Programs as the end-to-end tests run them: started with spawn() (each
// ends with the test however the test ends), their standard output and
// error read line by line on a thread of their own, standard input open
// when the test writes to it, and ended by their pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/io/fd.hpp"

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

using relvo_mac::test::spawn;

// A long-running program: its output (standard output and error together)
// kept as it comes.
class Program {
public:
    Program(const std::vector<std::string>& argv, bool with_input, const std::vector<std::string>& env = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        int in[2] = {-1, -1};
        if (with_input && ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = spawn(argv, in[0], out[1], out[1], env);
        ::close(out[1]);
        if (in[0] >= 0) ::close(in[0]);
        input_ = in[1];
        const int from = out[0];
        reader_ = std::thread([this, from] {
            char buf[4096];
            while (true) {
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(from);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Program() {
        stop(SIGKILL);
        if (reader_.joinable()) reader_.join();
        if (input_ >= 0) ::close(input_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const noexcept { return pid_; }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::vector<std::string> lines() { return lines_of(text()); }

    // The first whole line after the first `skip` lines that begins with the
    // prefix, waiting for it at most `limit`.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit,
                                    std::size_t skip = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            std::size_t at = 0, index = 0;
            while (true) {
                const auto end = text_.find('\n', at);
                if (end == std::string::npos) break;
                if (index++ >= skip && text_.compare(at, prefix.size(), prefix) == 0) {
                    found = text_.substr(at, end - at);
                    return true;
                }
                at = end + 1;
            }
            return ended_;
        });
        return found;
    }
    // How many whole lines begin with the prefix.
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.starts_with(prefix)) ++n;
        return n;
    }
    // Waits until at least `n` lines begin with the prefix.
    bool reaches(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (count(prefix) < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Waits at most `limit` until its output closed (it ended, and so did
    // every program that held a copy of its output); whether it did.
    bool closed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

    void write(const std::string& line) {
        if (input_ < 0) return;
        // A program that has already gone leaves nothing to write to; the
        // test reads what it did from its output, so the write may fail.
        const std::string text = line + "\n";
        (void)relvo_mac::io::write_all(
            input_, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // The signal, then the wait for the end; the exit status (-1 when a
    // signal ended it).
    int stop(int signal = SIGTERM) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, signal);
        return wait();
    }
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread reader_;
};

struct Ran {
    std::string out;
    std::string err;
    int status = -1;
};

// Everything the descriptor gives until its end; `seen`, when given, is
// told of each piece as it comes.
inline std::string drain(int fd, const std::function<void(std::string_view)>& seen = {}) {
    std::string s;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return s;
        s.append(buf, static_cast<std::size_t>(n));
        if (seen) seen(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// A short program run to its end, its output and error apart; `err_seen`,
// when given, is told of its error output as it comes.
inline Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::function<void(std::string_view)>& err_seen = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn(argv, -1, out[1], err[1], env);
    ::close(out[1]);
    ::close(err[1]);
    Ran ran;
    std::thread e([&] { ran.err = drain(err[0], err_seen); });
    ran.out = drain(out[0]);
    e.join();
    ::close(out[0]);
    ::close(err[0]);
    if (pid <= 0) return ran;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace e2e
