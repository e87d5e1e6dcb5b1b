// The README's removal, followed as a person would type it: in a desktop
// world of this test's own (scripts/desktop, inside a mount and network
// namespace of its own), the app's folder installed from this build and
// the helper installed from it as the app installs it, then the commands
// of README.md's "Stopping and removing" run as root; nothing the install
// made is left. Needs root; skipped otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "on_stop.hpp"
#include "processes.hpp"
#include "world_left.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScript = BREVANT_SOURCE_DIR "/scripts/desktop";
const std::string kReadme = BREVANT_SOURCE_DIR "/README.md";
const std::string kUser = "brevant-rm";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using Ran = relvo_mac::test::Finished;
using relvo_mac::test::within;

Ran run(const relvo_mac::test::Folder& scratch, const std::vector<std::string>& argv) {
    return relvo_mac::test::run_to_end(scratch, argv, {"BREVANT_BUILD=" BREVANT_BUILD_DIR});
}

// The commands of the README's "Stopping and removing": its first bash
// block. Empty when the section or its block isn't there.
std::string removal_steps() {
    const std::string readme = read_file(kReadme);
    const auto section = readme.find("\n## Stopping and removing\n");
    if (section == std::string::npos) return "";
    const auto next = readme.find("\n## ", section + 1);
    const auto open = readme.find("\n```bash\n", section);
    if (open == std::string::npos || open > next) return "";
    const auto body = open + 9;
    const auto close = readme.find("\n```\n", body - 1);
    if (close == std::string::npos || close > next) return "";
    return readme.substr(body, close + 1 - body);
}

// Everything the app's folder and the helper's installer make, each named
// as a person would look for it. The helper's sockets are told by their
// paths, its service by the stand-in service manager.
std::vector<std::string> what_the_install_left(const relvo_mac::test::Folder& scratch) {
    std::vector<std::string> left;
    for (const char* p : {"/usr/local/lib/brevant", "/usr/local/libexec/relvo", "/var/relvo", "/var/lib/brevant",
                          "/etc/pam.d/brevant", "/etc/systemd/system/relvo-helper.service",
                          "/etc/systemd/system/relvo-listener.socket", "/etc/systemd/system/relvo-setup.socket",
                          "/etc/systemd/system/relvo-panel.socket", "/etc/systemd/system/relvo-reader.socket",
                          "/run/relvo.sock", "/run/relvo-setup.sock", "/run/relvo-panel.sock", "/run/relvo-reader.sock"})
        if (fs::exists(fs::symlink_status(p))) left.emplace_back(p);
    if (::getpwnam("_relvo") != nullptr) left.emplace_back("the user _relvo");
    if (::getgrnam("_relvo") != nullptr) left.emplace_back("the group _relvo");
    if (::getgrnam("_relvo-app") != nullptr) left.emplace_back("the group _relvo-app");
    for (const char* unit : {"relvo-helper.service", "relvo-listener.socket", "relvo-setup.socket",
                             "relvo-panel.socket", "relvo-reader.socket"}) {
        if (run(scratch, {"/usr/bin/systemctl", "is-active", "--quiet", unit}).status == 0)
            left.emplace_back(std::string(unit) + " running");
        if (run(scratch, {"/usr/bin/systemctl", "is-enabled", unit}).status == 0)
            left.emplace_back(std::string(unit) + " enabled");
    }
    return left;
}

// What an install on this machine, or a world's, would have: this test
// doesn't touch a machine that has any of it.
std::vector<std::string> installed_here() {
    auto found = e2e::what_a_world_left(kUser);
    if (::getgrnam("_relvo") != nullptr) found.emplace_back("the group _relvo");
    return found;
}

class Removal : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install makes system users, folders and a service";
        if (const auto why = e2e::take_the_machines_world(); !why.empty()) FAIL() << why;
        if (const auto found = installed_here(); !found.empty())
            GTEST_SKIP() << "an install is already on this machine: " << found.front();
        ::chmod(scratch_.path().c_str(), 0755);
    }
    void TearDown() override { take_down(); }

    // The world, taken down from this thread or from a stop's, once.
    void take_down() {
        std::lock_guard lock(mutex_);
        if (!up_ || !fs::exists(world_ + "/world.env")) return;
        const pid_t pid = relvo_mac::test::spawn({kScript, "down", world_}, -1, 2, 2);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        up_ = false;
    }

    relvo_mac::test::Folder scratch_{"/var/tmp"};
    std::string world_ = scratch_ / "world";
    std::mutex mutex_;
    bool up_ = false;
    relvo_mac::test::OnStop on_stop_{[this] { take_down(); }};
};

TEST_F(Removal, TheReadmesStepsLeaveNothingOfTheInstall) {
    const std::string steps = removal_steps();
    ASSERT_FALSE(steps.empty()) << "README.md has no bash block under \"## Stopping and removing\"";

    // This thread's namespaces, which the programs it starts inherit.
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // /usr/local/libexec is the machine's here, under the world's layer:
    // the installer makes it when it is missing, and the steps take it
    // away again when it is empty.
    const bool had_libexec = fs::exists("/usr/local/libexec");
    {
        std::lock_guard lock(mutex_);
        up_ = true;
    }
    const Ran up = run(scratch_, {kScript, "up", world_, kUser});
    ASSERT_EQ(up.status, 0) << up.err;

    // The app's folder is in place (the world installs it from this
    // build); the helper is installed from it as the app installs it:
    // through pkexec, as the desktop user.
    const struct passwd* pw = ::getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    const Ran installed = run(scratch_, {"/usr/sbin/runuser", "-u", kUser, "--", "pkexec",
                                         "/usr/local/lib/brevant/relvo-helper", "install", "--owner-uid",
                                         std::to_string(pw->pw_uid)});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(within(relvo_mac::test::kHang,
                       [] { return read_file("/var/relvo/helper.log").contains("relvo-helper: serving\n"); }))
        << read_file("/var/relvo/helper.log");
    // Everything the check below looks for is there to be found.
    const std::vector<std::string> made = what_the_install_left(scratch_);
    for (const char* thing :
         {"/usr/local/lib/brevant", "/usr/local/libexec/relvo", "/var/relvo", "/var/lib/brevant", "/etc/pam.d/brevant",
          "/etc/systemd/system/relvo-helper.service", "/etc/systemd/system/relvo-reader.socket", "/run/relvo.sock",
          "the user _relvo", "the group _relvo", "the group _relvo-app", "relvo-helper.service running",
          "relvo-helper.service enabled", "relvo-listener.socket enabled"})
        EXPECT_NE(std::find(made.begin(), made.end(), thing), made.end()) << thing;
    const auto helper_uid = ::getpwnam("_relvo") != nullptr ? ::getpwnam("_relvo")->pw_uid : 0;

    // The person's steps, as root, each command as written; the first
    // that fails stops them.
    const Ran removed = run(scratch_, {"/bin/bash", "-e", "-o", "pipefail", "-c", steps});
    EXPECT_EQ(removed.status, 0) << "the steps:\n" << steps << "\nsaid:\n" << removed.out << removed.err;

    EXPECT_EQ(what_the_install_left(scratch_), std::vector<std::string>{});
    if (!had_libexec) EXPECT_FALSE(fs::exists("/usr/local/libexec"));
    // No process of the helper's user is left running.
    if (helper_uid != 0) {
        const Ran processes = run(scratch_, {"/usr/bin/pgrep", "-U", std::to_string(helper_uid)});
        EXPECT_NE(processes.status, 0) << processes.out;
    }
}

}  // namespace
