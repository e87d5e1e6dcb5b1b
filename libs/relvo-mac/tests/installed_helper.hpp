// relvo-helper as the tests of the whole program run it: a copy in a folder
// only root can change, with a copy of the stand-in `op` (one account) and
// a signatures file listing both, a state folder of its own, and its
// sockets bound in the scratch folder. Standard output and error go to a
// log file. The helper is ended by its pid if it is still running at the
// end. Needs root: the helper starts only from a folder owned by root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_op.hpp"
#include "processes.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::test {

class InstalledHelper : public FakeOp {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        FakeOp::SetUp();
        // The one account this Mac's helper uses.
        data_["accounts"].erase(1);
        save();
        scratch.emplace();
        helper = copy_program(RELVO_HELPER_PROGRAM, *scratch / "relvo-helper");
        op = copy_program(BREVANT_FAKE_OP, *scratch / "op");
        signatures = scratch->file("signatures",
                                   "helper " + sha256_hex(read_file(helper)) + "\nop " + sha256_hex(read_file(op)) +
                                       "\n",
                                   0644);
        state = scratch->folder("state", 0700);
        socket = *scratch / "relvo.sock";
        log = *scratch / "helper.log";
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (scratch) FakeOp::TearDown();
    }

    // Starts the helper for the owner `uid`, its standard output and error
    // into the log: a new one, or (`keep_log`) appended to what it holds,
    // as the service manager opens it.
    void start(std::uint32_t uid = ::getuid(), bool keep_log = false) {
        const int fd =
            ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep_log ? O_APPEND : O_TRUNC), 0600);
        ASSERT_GE(fd, 0);
        pid = spawn({helper, "serve", "--allow-uid", std::to_string(uid), "--op", op, "--signatures", signatures,
                     "--state", state, "--socket", socket, "--setup-socket", *scratch / "setup.sock",
                     "--panel-socket", *scratch / "panel.sock", "--reader-socket", *scratch / "reader.sock",
                     "--app-group", own_group(),
                     // Never reached: nothing here needs the group's room.
                     "--relay", "wss://localhost:9"},
                    -1, fd, fd);
        ::close(fd);
        ASSERT_GT(pid, 0);
    }

    // Starts it and waits until it serves agents.
    void start_serving(bool keep_log = false) {
        ASSERT_NO_FATAL_FAILURE(start(::getuid(), keep_log));
        for (int i = 0; i < 2000 && read_file(log).find("relvo-helper: serving\n") == std::string::npos; ++i) {
            ASSERT_EQ(exit_status(std::chrono::milliseconds(0)), -1) << read_file(log);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(read_file(log).find("relvo-helper: serving\n"), std::string::npos) << read_file(log);
    }

    // The kernel keeps every user but the owner off the helper's sockets;
    // a test of the helper's own check behind it opens them to everyone,
    // as only root could.
    void open_to_everyone() const {
        for (const std::string path :
             {socket, *scratch / "setup.sock", *scratch / "panel.sock", *scratch / "reader.sock"})
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0) << path;
    }

    // Its exit status once it ends, or -1 when it still runs after `limit`.
    int exit_status(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return -1;
    }

    std::optional<RootScratch> scratch;
    std::string helper, op, signatures, state, socket, log;
    pid_t pid = -1;
};

// How many times `what` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace relvo_mac::test
