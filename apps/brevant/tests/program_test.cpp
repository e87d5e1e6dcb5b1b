// The brevant program itself: refused as root, and installed as the app,
// run by its owner offscreen, ended by SIGTERM with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "installed_app.hpp"

namespace brevant {
namespace {

using namespace std::chrono_literals;

TEST(Program, RefusesToRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the refusal of root";
    const auto ran = brevant_app::test::run_program({BREVANT_PROGRAM});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.output, "brevant: Brevant doesn't run as root.\n");
}

// The signals the process blocks, from its status.
std::uint64_t blocked_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:\t")) return std::stoull(line.substr(8), nullptr, 16);
    return 0;
}

TEST(Program, InstalledItEndsWithStatusZeroOnSigterm) {
    SKIP_UNLESS_APP_INSTALLS();
    brevant_app::test::InstalledApp app;
    const auto program = app.install(std::string(BREVANT_BUNDLE_DIR) + "/brevant");
    std::filesystem::copy(std::string(BREVANT_BUNDLE_DIR) + "/plugins", app.app_folder + "/plugins",
                          std::filesystem::copy_options::recursive);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = relvo_mac::test::spawn(app.as_owner({program}), -1, out[1], out[1],
                                             {"QT_QPA_PLATFORM=offscreen", "QT_PLUGIN_PATH=/nonexistent"});
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    // Once SIGTERM is blocked, it waits on the signalfd for the main loop,
    // however early it comes.
    const std::uint64_t stop = (1u << (SIGTERM - 1)) | (1u << (SIGINT - 1));
    for (int i = 0; i < 2000 && (blocked_signals(pid) & stop) != stop; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(blocked_signals(pid) & stop, stop);

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < 30s)
        std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ASSERT_EQ(ended, pid) << "still running " << took.count() << " ms after SIGTERM\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    ::testing::Test::RecordProperty("ms_from_sigterm_to_exit", static_cast<int>(took.count()));
}

}  // namespace
}  // namespace brevant
