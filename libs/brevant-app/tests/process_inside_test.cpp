// The programs' rules as the installed app lives them: run by the owner,
// setgid to the app's group.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brevant_app/process/process.hpp"
#include "installed_app.hpp"

namespace brevant_app::process {
namespace {

TEST(InstalledApp, RunsAsTheAppAndItsChildrenAsThePerson) {
    SKIP_UNLESS_APP_INSTALLS();
    test::InstalledApp app;
    EXPECT_TRUE(test::passed_inside(app.run("RunsAsTheApp")));
    EXPECT_TRUE(test::passed_inside(app.run("PlainlyTheOwner", {}, false)));
}

// The real, effective and saved groups of the process, as the kernel
// reports them for itself.
std::string groups_line_of_child() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int fds[] = {null, p[1], p[1]};
    const auto pid = spawn("/bin/grep", std::vector<std::string>{"^Gid:", "/proc/self/status"}, fds);
    ::close(p[1]);
    ::close(null);
    EXPECT_TRUE(pid);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    if (pid) ::waitpid(*pid, nullptr, 0);
    return out;
}

TEST(DISABLED_InsideApp, RunsAsTheApp) {
    const auto group = test::inside("BREVANT_INSIDE_GROUP");
    EXPECT_TRUE(is_installed_app(group));
    // Not as the system's app group: the test's scratch group stands in.
    EXPECT_FALSE(is_installed_app());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
    DIR* keys = ::opendir(test::inside("BREVANT_INSIDE_KEYS").c_str());
    EXPECT_NE(keys, nullptr) << std::strerror(errno);
    if (keys != nullptr) ::closedir(keys);

    const auto mine = std::to_string(::getgid());
    EXPECT_EQ(groups_line_of_child(), "Gid:\t" + mine + "\t" + mine + "\t" + mine + "\t" + mine + "\n");
}

TEST(DISABLED_InsideApp, PlainlyTheOwner) {
    EXPECT_FALSE(is_installed_app(test::inside("BREVANT_INSIDE_GROUP")));
    errno = 0;
    EXPECT_EQ(::opendir(test::inside("BREVANT_INSIDE_KEYS").c_str()), nullptr);
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace brevant_app::process
