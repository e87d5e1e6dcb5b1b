// The installed app's fixture on a machine later runs share: a run
// stopped (SIGTERM, SIGINT) removes what it made as a finished run does; a
// run killed outright leaves it, and the next fixture removes it, while a
// run still going keeps its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "processes.hpp"
#include "installed_app.hpp"

namespace brevant_app::test {
namespace {

// Run by the test below as a program of its own: the fixture made, with a
// program of the owner's running, what it made printed, then waiting to be
// stopped.
TEST(DISABLED_StoppedRun, MakesTheInstalledAppThenWaits) {
    InstalledApp app;
    relvo_mac::io::OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    relvo_mac::test::spawn(app.as_owner({"/bin/sleep", "infinity"}), -1, null.get(), null.get());
    std::printf("made %s %s %s\n", app.owner.c_str(), app.group.c_str(), app.scratch.path().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

// Whether a live process runs as the user: one that has ended and waits
// for whoever reaps it (a zombie, whose parent here may be a container's
// init that never reaps) holds nothing of the user's.
bool runs_as(uid_t uid) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid ||
            entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        return true;
    }
    return false;
}

TEST(InstalledAppRuns, AStoppedOrKilledRunLeavesNothingForTheNext) {
    SKIP_UNLESS_APP_INSTALLS();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        relvo_mac::test::Child run({self, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_StoppedRun.*"},
                                   true);
        // The whole line that says what the run made.
        std::string line, all;
        for (char c = 0; ::read(run.output.get(), &c, 1) == 1;) {
            all.push_back(c);
            if (c != '\n') {
                line.push_back(c);
            } else if (line.starts_with("made ")) {
                break;
            } else {
                line.clear();
            }
        }
        ASSERT_TRUE(line.starts_with("made ")) << all;
        std::istringstream words(line.substr(5));
        std::string owner, group, folder;
        words >> owner >> group >> folder;
        const ::passwd* pw = ::getpwnam(owner.c_str());
        ASSERT_NE(pw, nullptr) << owner;
        const uid_t uid = pw->pw_uid;
        ASSERT_NE(::getgrnam(group.c_str()), nullptr) << group;
        ASSERT_TRUE(std::filesystem::exists(folder));
        ASSERT_TRUE(relvo_mac::test::within(relvo_mac::test::kHang, [&] { return runs_as(uid); }));
        const auto left = [&] {
            std::vector<std::string> out;
            if (::getpwnam(owner.c_str()) != nullptr) out.push_back("the user " + owner);
            if (::getgrnam(group.c_str()) != nullptr) out.push_back("the group " + group);
            if (std::filesystem::exists(folder)) out.push_back(folder);
            if (runs_as(uid)) out.push_back("a process of the owner's");
            return out;
        };

        if (signal == SIGKILL) {
            // The next fixture, made while the run goes on, leaves its
            // install alone.
            { InstalledApp other; }
            EXPECT_EQ(left().size(), 4u);
        }
        ::kill(run.pid(), signal);
        EXPECT_EQ(run.wait(), -1);
        if (signal == SIGKILL) {
            EXPECT_EQ(left().size(), 4u) << "killed outright, a run removes nothing";
            InstalledApp next;
        }
        EXPECT_EQ(left(), std::vector<std::string>{});
        for (const auto& made : InstalledApp::recorded()) EXPECT_NE(made.owner, owner);
    }
}

}  // namespace
}  // namespace brevant_app::test
