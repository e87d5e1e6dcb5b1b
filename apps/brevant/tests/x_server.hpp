// An X server of a test's own (Xvfb), on a display it picks itself, ended
// by its pid. It never resets: a server that resets as its last client
// leaves turns away one that connects at that moment, as a program may
// while the test looks at the display with xdotool.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"

namespace brevant::test {

class XServer {
public:
    // `more`: further arguments of Xvfb's.
    explicit XServer(const std::vector<std::string>& more = {}) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                                      "-nolisten",     "tcp",        "-noreset"};
        argv.insert(argv.end(), more.begin(), more.end());
        pid_ = relvo_mac::test::spawn(argv, -1, out[1], 2);
        ::close(out[1]);
        // The server writes the number it picked once it takes clients.
        std::string number;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(out[0]);
        if (!number.empty()) display = ":" + number;
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // ":N", or empty when the server didn't come up.
    std::string display;
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
};

// A program the test started on the display, ended by its pid.
struct Started {
    pid_t pid = -1;
    ~Started() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// Turns Qt's loop until `done`, or `limit` has passed (false then).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a program to its end, its output in `out` when one is given; its
// exit status.
inline int run_to_end(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    Started child{relvo_mac::test::spawn(argv, -1, pipe[1], 2)};
    ::close(pipe[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    if (child.pid <= 0 || ::waitpid(child.pid, &status, 0) != child.pid) return -1;
    child.pid = -1;
    if (out != nullptr) *out = said;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brevant::test
