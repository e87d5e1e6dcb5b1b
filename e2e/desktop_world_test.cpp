// The desktop world that the demo and the app's end-to-end runs stand on
// (scripts/desktop): made inside a mount and network namespace of this
// test's own, the app started in it as the desktop user, then taken down
// with nothing left behind. Needs root; skipped otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "on_stop.hpp"
#include "processes.hpp"
#include "world_left.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScript = BREVANT_SOURCE_DIR "/scripts/desktop";
const std::string kUser = "brevant-e2e";
const std::string kNextUser = "brevant-e2e2";
const std::string kApp = "/usr/local/lib/brevant/brevant";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using Ran = relvo_mac::test::Finished;
using relvo_mac::test::within;

Ran run(const relvo_mac::test::Folder& scratch, const std::vector<std::string>& argv) {
    return relvo_mac::test::run_to_end(scratch, argv, {"BREVANT_BUILD=" BREVANT_BUILD_DIR});
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat[close + 2] != 'Z';
}

// The NAME=value lines of world.env, as the script wrote them (values
// here are plain: numbers, paths, a display).
std::map<std::string, std::string> world_env(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

std::vector<std::string> environment_of(pid_t pid) {
    std::vector<std::string> out;
    std::istringstream all(read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(all, entry, '\0');) out.push_back(entry);
    std::sort(out.begin(), out.end());
    return out;
}

// The mount namespace of a process (mnt:[N]); empty when it has gone.
std::string namespace_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
}

// The processes in the mount namespace.
std::vector<pid_t> in_namespace(const std::string& ns) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (namespace_of(std::stoi(name)) == ns) out.push_back(std::stoi(name));
    }
    return out;
}

using relvo_mac::test::started_at;

// A line a child writes (without its newline), as long as it takes.
std::string line_from(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::vector<std::string> what_is_left() { return e2e::what_a_world_left(kUser); }

class DesktopWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the world installs into system folders and adds users";
        if (const auto why = e2e::take_the_machines_world(); !why.empty()) FAIL() << why;
        // Another world or install on this machine is not this test's to
        // touch.
        if (const auto left = what_is_left(); !left.empty())
            GTEST_SKIP() << "an install is already on this machine: " << left.front();
        ::chmod(scratch_.path().c_str(), 0755);
    }

    void TearDown() override { take_down(); }

    // The worlds this test made, taken down from this thread or from a
    // stop's, once; down enters each world's namespace.
    void take_down() {
        std::lock_guard lock(mutex_);
        for (const auto& world : worlds_) {
            if (!fs::exists(world + "/world.env")) continue;
            const pid_t pid = relvo_mac::test::spawn({kScript, "down", world}, -1, 2, 2);
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
        worlds_.clear();
    }
    void made(const std::string& world) {
        std::lock_guard lock(mutex_);
        worlds_.push_back(world);
    }

    relvo_mac::test::Folder scratch_{"/var/tmp"};
    std::string world_ = scratch_ / "world";
    std::mutex mutex_;
    std::vector<std::string> worlds_;
    relvo_mac::test::OnStop on_stop_{[this] { take_down(); }};
};

TEST_F(DesktopWorld, UpRunsTheAppAsTheDesktopUserAndDownLeavesNothing) {
    // Outside a namespace of its own it touches nothing.
    const Ran outside = run(scratch_, {kScript, "up", world_, kUser});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err,
              "desktop: run inside a mount and network namespace of its own (unshare --mount --net "
              "--propagation private)\n");
    EXPECT_FALSE(fs::exists(world_));

    // The machine's namespaces, for a program started outside the world.
    const relvo_mac::io::OwnedFd machine_mounts(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
    const relvo_mac::io::OwnedFd machine_network(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(machine_mounts.valid() && machine_network.valid()) << std::strerror(errno);
    // This thread's namespaces, which the programs it starts inherit.
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

    // A folder with something in it isn't the world's to take down.
    const Ran full = run(scratch_, {kScript, "up", scratch_.path(), kUser});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "desktop: the world's folder isn't empty: " + scratch_.path() + "\n");

    made(world_);
    const Ran up = run(scratch_, {kScript, "up", world_, kUser});
    ASSERT_EQ(up.status, 0) << up.err;
    const auto env = world_env(fs::path(world_) / "world.env");
    for (const char* name : {"DISPLAY", "BUS_PID", "RELAY_PID", "XVFB_PID", "TRAYER_PID", "PASSWORD_FILE", "RELAY_CA"})
        EXPECT_TRUE(env.contains(name)) << name;

    // An X server started outside the world, on a display it picks itself
    // as a test's own server does, leaves the world's display its own: the
    // socket at the display's path is still the world's server's.
    {
        const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
        relvo_mac::test::Child outside({"/usr/bin/nsenter", "--mount=" + self + std::to_string(machine_mounts.get()),
                                        "--net=" + self + std::to_string(machine_network.get()), "--", "/usr/bin/Xvfb",
                                        "-displayfd", "1", "-nolisten", "tcp", "-noreset"},
                                       true);
        const std::string number = line_from(outside.output.get());
        ASSERT_FALSE(number.empty()) << "the server outside the world didn't come up";
        const std::string path = "/tmp/.X11-unix/X" + env.at("DISPLAY").substr(1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const relvo_mac::io::OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ucred peer{};
        socklen_t size = sizeof peer;
        ASSERT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << path << ": " << std::strerror(errno);
        ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
        EXPECT_EQ(peer.pid, std::stoi(env.at("XVFB_PID"))) << "the server outside took display :" << number;
        // Ended so that it removes its socket; a failure above ends it outright.
        ::kill(outside.pid(), SIGTERM);
        outside.wait();
    }

    // A second world is refused while this one's runner (this program)
    // runs.
    const Ran again = run(scratch_, {kScript, "up", scratch_ / "other", kNextUser});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "desktop: another world is up in " + world_ + " (its runner is pid " + std::to_string(::getpid()) + ")\n");

    // The installer's systemctl is the stand-in; the password is the user's
    // own and only root reads its file.
    EXPECT_TRUE(run(scratch_, {"/usr/bin/systemctl", "frobnicate"}).err.starts_with("fake-systemctl: "));
    struct stat st{};
    ASSERT_EQ(::stat(env.at("PASSWORD_FILE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // The relay listens where the installed helper looks.
    {
        relvo_mac::io::OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8443);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    // polkit lets the desktop user run the app's helper, and nothing else,
    // as root without a prompt.
    EXPECT_EQ(run(scratch_, {"/usr/sbin/runuser", "-u", kUser, "--", "pkexec", "/usr/bin/true"}).status, 127);
    const std::vector<std::string> helper_as_root{"/usr/sbin/runuser", "-u", kUser, "--", "pkexec",
                                                  "/usr/local/lib/brevant/relvo-helper", "--version"};
    const Ran helper = run(scratch_, helper_as_root);
    EXPECT_NE(helper.status, 127) << helper.err;
    EXPECT_NE(helper.status, 126) << helper.err;
    // Without the rule there is no one to ask: what the app meets when the
    // administrator prompt can't be shown.
    const std::string rule = "/etc/polkit-1/rules.d/10-brevant-world.rules";
    const std::string away = rule + ".off";  // polkit reads only *.rules
    ASSERT_EQ(::rename(rule.c_str(), away.c_str()), 0) << std::strerror(errno);
    Ran refused{};
    EXPECT_TRUE(within(10s, [&] { return (refused = run(scratch_, helper_as_root)).status == 127; })) << refused.err;
    EXPECT_TRUE(refused.err.contains("Error creating textual authentication agent")) << refused.err;
    ASSERT_EQ(::rename(away.c_str(), rule.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(within(10s, [&] { return run(scratch_, helper_as_root).status != 127; }));

    // The app: the desktop user's, in a session of its own without a
    // terminal, with the desktop's four variables and nothing else.
    const Ran app = run(scratch_, {kScript, "app", world_});
    ASSERT_EQ(app.status, 0) << app.err;
    const pid_t pid = std::stoi(app.out);
    ASSERT_TRUE(within(10s, [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == kApp;
    }));
    const struct passwd* pw = ::getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    struct stat proc{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &proc), 0);
    EXPECT_EQ(proc.st_uid, pw->pw_uid);
    EXPECT_EQ(::getsid(pid), pid);
    const std::string home = world_ + "/home";
    // The app tidies its own environment once it runs; the tray, started
    // the same way, shows what the desktop hands over.
    EXPECT_EQ(environment_of(std::stoi(env.at("TRAYER_PID"))),
              (std::vector<std::string>{"DISPLAY=" + env.at("DISPLAY"), "HOME=" + home,
                                        "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_RUNTIME_DIR=" + world_ + "/runtime"}));
    // Not installed yet, the app opens its setup window on the display.
    const std::vector<std::string> setup_window{"/usr/bin/env", "DISPLAY=" + env.at("DISPLAY"), "xdotool", "search",
                                                "--onlyvisible", "--name", "^Brevant$"};
    EXPECT_TRUE(within(20s, [&] { return run(scratch_, setup_window).status == 0; }));
    const Ran welcome = run(scratch_, {kScript, "shot", world_, "welcome", "^Brevant$"});
    EXPECT_EQ(welcome.status, 0) << welcome.err;
    const Ran shot = run(scratch_, {kScript, "shot", world_, "screen"});
    EXPECT_EQ(shot.status, 0) << shot.err;
    EXPECT_TRUE(read_file(world_ + "/shots/screen.png").starts_with("\x89PNG"));
    // A window that isn't there is said plainly.
    EXPECT_EQ(run(scratch_, {kScript, "shot", world_, "none", "^No such window$"}).err,
              "desktop: no window titled \"^No such window$\"\n");

    // The installer as the app runs it, through pkexec as the desktop user:
    // the stand-in service manager runs the helper from the units it wrote,
    // and the app's programs become setgid to the app's group.
    const std::string uid = std::to_string(pw->pw_uid);
    const Ran installed = run(scratch_, {"/usr/sbin/runuser", "-u", kUser, "--", "pkexec",
                                         "/usr/local/lib/brevant/relvo-helper", "install", "--owner-uid", uid});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(within(10s, [] { return read_file("/var/relvo/helper.log").contains("relvo-helper: serving\n"); }))
        << read_file("/var/relvo/helper.log");
    const struct group* app_group = ::getgrnam("_relvo-app");
    ASSERT_NE(app_group, nullptr);
    for (const char* program : {"brevant", "brevant-reader"}) {
        ASSERT_EQ(::stat((std::string("/usr/local/lib/brevant/") + program).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << program;
        EXPECT_EQ(st.st_gid, app_group->gr_gid) << program;
        EXPECT_EQ(st.st_mode & 07777, 02755u) << program;
    }
    EXPECT_EQ(run(scratch_, {"/usr/bin/systemctl", "is-active", "--quiet", "relvo-helper.service"}).status, 0);
    // The app's keys are out of the desktop user's own reach.
    const Ran peek = run(scratch_, {"/usr/sbin/runuser", "-u", kUser, "--", "ls", "/var/lib/brevant/" + uid});
    EXPECT_NE(peek.status, 0);
    EXPECT_TRUE(peek.err.contains("Permission denied")) << peek.err;

    // Started now, the app is the installed one: its effective group is
    // the app's.
    const Ran second = run(scratch_, {kScript, "app", world_});
    ASSERT_EQ(second.status, 0) << second.err;
    const pid_t installed_pid = std::stoi(second.out);
    std::string gids;
    EXPECT_TRUE(within(10s, [&] {
        std::istringstream status(read_file("/proc/" + std::to_string(installed_pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Gid:")) gids = line;
        std::istringstream fields(gids.substr(gids.find_first_not_of(" \t", 4)));
        std::string real, effective;
        fields >> real >> effective;
        return effective == std::to_string(app_group->gr_gid);
    })) << gids;

    const Ran down = run(scratch_, {kScript, "down", world_});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(what_is_left(), std::vector<std::string>{});
    for (const char* name : {"BUS_PID", "RELAY_PID", "XVFB_PID", "TRAYER_PID"})
        EXPECT_TRUE(within(5s, [&] { return !alive(std::stoi(env.at(name))); })) << name;
    EXPECT_TRUE(within(5s, [&] { return !alive(pid) && !alive(installed_pid); })) << "the app";
    // Only the screenshots and the logs stay, for the person to look at.
    EXPECT_FALSE(fs::exists(world_ + "/home"));
    EXPECT_FALSE(fs::exists(world_ + "/password"));
    EXPECT_TRUE(fs::exists(world_ + "/shots/screen.png"));
}

// A run stopped midway leaves its world up: the helper installed and
// serving, the app and a program of the runner's own (the phone, say) in
// the world's namespace, the pam file, the users and groups in /etc. The
// next up takes it down first, whether processes still run in its
// namespace or none does (its mounts went with the last).
TEST_F(DesktopWorld, TheNextUpTakesDownAWorldItsRunnerLeft) {
    // A world made by a runner of its own, in namespaces of its own.
    const std::string runner_script = R"sh(set -e
bash "$1" up "$2" "$3" >/dev/null
runuser -u "$3" -- pkexec /usr/local/lib/brevant/relvo-helper install --owner-uid "$(id -u "$3")" >/dev/null 2>&1
bash "$1" app "$2" >/dev/null
setsid sleep infinity </dev/null >/dev/null 2>&1 &
echo ready
exec sleep infinity)sh";
    // The next world: up, then down once the test has looked.
    const std::string next_script = R"sh(bash "$1" up "$2" "$3" >/dev/null 2>"$2.err" && echo up || echo failed
read -r _
bash "$1" down "$2" >/dev/null 2>&1)sh";
    const auto in_own_namespaces = [](const std::string& script, const std::string& world, const std::string& user) {
        return std::vector<std::string>{"/usr/bin/env", "BREVANT_BUILD=" BREVANT_BUILD_DIR, "/usr/bin/unshare",
                                        "--mount", "--net", "--propagation", "private", "/bin/bash", "-c",
                                        script, "world", kScript, world, user};
    };
    struct Case {
        const char* name;
        bool everything;  // every process in the namespace killed, not only the runner
    };
    for (const Case c : {Case{"the runner killed", false}, Case{"everything in its namespace killed", true}}) {
        SCOPED_TRACE(c.name);
        const std::string old_world = scratch_ / (c.everything ? "all-killed" : "runner-killed");
        const std::string next_world = old_world + "-next";
        made(old_world);
        relvo_mac::test::Child runner(in_own_namespaces(runner_script, old_world, kUser), true);
        ASSERT_EQ(line_from(runner.output.get()), "ready");
        const std::string ns = namespace_of(runner.pid());
        ASSERT_FALSE(ns.empty());
        const auto env = world_env(fs::path(old_world) / "world.env");
        ASSERT_TRUE(fs::exists("/etc/pam.d/brevant"));
        ASSERT_TRUE(fs::exists("/var/lib/brevant-worlds/" + ns.substr(5, ns.size() - 6)));

        // While the runner runs, the world is its: another is refused.
        const Ran refused = run(scratch_, in_own_namespaces(R"(bash "$1" up "$2" "$3")", next_world, kNextUser));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "desktop: another world is up in " + old_world + " (its runner is pid " +
                                   std::to_string(runner.pid()) + ")\n");
        // Taking down the world that never came up, as its runner would,
        // leaves the one that is up whole: its installer's /etc and users.
        const Ran refused_down = run(scratch_, in_own_namespaces(R"(bash "$1" down "$2")", next_world, kNextUser));
        EXPECT_EQ(refused_down.status, 0) << refused_down.err;
        EXPECT_TRUE(fs::exists("/etc/pam.d/brevant"));
        EXPECT_TRUE(fs::exists("/etc/systemd/system/relvo-helper.service"));
        EXPECT_NE(::getpwnam("_relvo"), nullptr);

        const pid_t runner_pid = runner.pid();
        // The world's processes, each told by its start: once the namespace
        // has ended, a new one (the next world's) may be given its number.
        std::vector<std::pair<pid_t, std::string>> old_processes;
        for (const pid_t pid : in_namespace(ns)) old_processes.emplace_back(pid, started_at(pid));
        if (c.everything) {
            EXPECT_TRUE(within(10s, [&] {
                for (const pid_t pid : in_namespace(ns)) ::kill(pid, SIGKILL);
                return in_namespace(ns).empty();
            }));
        }
        runner.end();
        ASSERT_EQ(in_namespace(ns).empty(), c.everything);

        made(next_world);
        relvo_mac::test::Child next(in_own_namespaces(next_script, next_world, kNextUser), true);
        ASSERT_EQ(line_from(next.output.get()), "up") << read_file(next_world + ".err");
        EXPECT_EQ(read_file(next_world + ".err"), "desktop: taking down the world left in " + old_world +
                                                      " (its runner, pid " + std::to_string(runner_pid) +
                                                      ", has ended)\n");
        // Nothing of the old world stays: no process in its namespace (the
        // helper, the app, the bus, the runner's own), so its mounts are
        // gone; nothing in /etc, its layers' folder, its record, its
        // secrets.
        // One that has ended and waits to be reaped (its parent now the
        // machine's init, which may reap late) holds nothing of the world's.
        for (const auto& [pid, started] : old_processes)
            EXPECT_FALSE(started_at(pid) == started && alive(pid)) << "pid " << pid << " still runs";
        EXPECT_EQ(what_is_left(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(env.at("LAYERS")));
        std::error_code ec;
        for (const auto& left : fs::directory_iterator("/var/lib/brevant-worlds", ec))
            EXPECT_FALSE(read_file(left.path()).contains("WORLD_DIR=" + old_world + "\n")) << left.path();
        for (const char* file : {"world.env", "password", "home", "runtime"})
            EXPECT_FALSE(fs::exists(fs::path(old_world) / file)) << file;
        // The next world is up, and goes down as any does.
        EXPECT_NE(::getpwnam(kNextUser.c_str()), nullptr);
        EXPECT_TRUE(relvo_mac::test::write_pipe(next.input.get(), crypto::view(std::string("\n"))));
        EXPECT_EQ(next.wait(), 0);
        EXPECT_EQ(::getpwnam(kNextUser.c_str()), nullptr);
        EXPECT_FALSE(fs::exists(fs::path(next_world) / "world.env"));
    }
}

}  // namespace
