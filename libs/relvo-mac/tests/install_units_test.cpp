// The helper's units as systemd itself reads them: every directive known and
// well formed, the program they start present. Runs where systemd-analyze
// is installed and says so when it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/install/converge.hpp"

namespace relvo_mac::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";

// What the program printed on either stream, and its exit status.
std::pair<std::string, int> run_merged(const std::vector<std::string>& argv) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = test::spawn(argv, -1, out[1], out[1]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Units, SystemdFindsNothingToComplainOf) {
    if (::access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze isn't installed";
    test::Folder root;
    const Paths paths = Paths{}.under(root.path());
    fs::create_directories(paths.install);
    fs::create_directories(paths.state);
    fs::create_directories(paths.units);
    fs::copy_file(RELVO_HELPER_PROGRAM, paths.install / "relvo-helper");
    std::vector<std::string> argv{kAnalyze, "verify", "--man=no"};
    // A relay URL with what a command line could split or expand.
    for (const auto& unit : units(paths, 501, {"wss://relay.example/a b%n$HOME'\"\\", true})) {
        std::ofstream(unit.path) << unit.text;
        argv.push_back(unit.path.string());
    }
    // It warns on standard error and still exits with 0: both must be clean.
    const auto [text, status] = run_merged(argv);
    EXPECT_EQ(text, "");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace relvo_mac::install
