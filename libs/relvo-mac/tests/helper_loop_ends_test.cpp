// The helper program whose group loop can't go on: relvo-helper installed in
// a folder only root can change, with the stand-in `op`, over a state file
// whose version byte was changed. The loop's first act is to load the file;
// its failure ends the whole process with status 1 after one line saying
// so, for launchd to start it afresh. Needs root: the helper starts only
// from a folder owned by root. The helper is ended by its pid if it lingers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "arming_fixture.hpp"
#include "fake_op.hpp"
#include "root_scratch.hpp"

extern char** environ;

namespace relvo_mac::test {
namespace {

using namespace std::chrono_literals;

class HelperLoopEnds : public FakeOp {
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
        log = *scratch / "helper.log";
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (scratch) FakeOp::TearDown();
    }

    // Starts the helper with its standard output and error into the log;
    // its exit status, or -1 when it was still running at the deadline.
    int run_helper(std::chrono::seconds limit) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::vector<std::string> argv = {
            helper, "serve", "--allow-uid", std::to_string(::getuid()), "--op", op, "--signatures", signatures,
            "--state", state, "--socket", *scratch / "relvo.sock", "--setup-socket", *scratch / "setup.sock",
            "--panel-socket", *scratch / "panel.sock", "--reader-socket", *scratch / "reader.sock",
            "--app-group", relvo_mac::test::own_group(),
            // Never reached: the loop fails before it joins a room.
            "--relay", "wss://localhost:9"};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::optional<RootScratch> scratch;
    std::string helper, op, signatures, state, log;
    pid_t pid = -1;
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(HelperLoopEnds, AStateFileTheLoopCantLoadEndsTheHelperWithOneLine) {
    const auto bytes = state::Stored::to_bytes_of(arming::test::member_parts()).value();
    crypto::Bytes changed(bytes.view().begin(), bytes.view().end());
    changed[0] = 2;  // the version byte
    ASSERT_TRUE(store::Store(state, "state").write(changed));

    EXPECT_EQ(run_helper(60s), 1);
    const auto text = read_file(log);
    EXPECT_EQ(count_of(text, "relvo-helper: the state file didn't load: bad state file\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "relvo-helper: the group loop stopped: "), 1u) << text;
    const auto line = text.find("relvo-helper: the group loop stopped: ");
    ASSERT_NE(line, std::string::npos) << text;
    const auto end = text.find('\n', line);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_TRUE(text.substr(line, end - line).ends_with("; restarting")) << text;
}

}  // namespace
}  // namespace relvo_mac::test
