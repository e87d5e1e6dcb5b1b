// The systemctl stand-in driven with the installer's own unit files, written
// under a scratch root. The service it runs is a small script in place of
// the helper that reports how it was started and then waits.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "relvo_mac/install/converge.hpp"
#include "relvo_mac/install/paths.hpp"
#include "root_scratch.hpp"

namespace {

using namespace std::chrono_literals;
using relvo_mac::test::read_file;
using relvo_mac::test::RootScratch;

using Ran = relvo_mac::test::Finished;
using relvo_mac::test::within;

class FakeSystemctl : public ::testing::Test {
protected:
    void SetUp() override {
        // What follows needs root: a file is given to another user, and the sockets are expected
        // to belong to uid 1000.
        SKIP_UNLESS_ROOT();
        paths_ = relvo_mac::install::Paths{}.under(root_.path());
        // The chmod after the loop sets 0755 whatever the umask is, so the service's user can
        // enter the state folder, which is also its HOME.
        for (const auto& folder : {paths_.units, paths_.install, paths_.state})
            std::filesystem::create_directories(folder);
        ::chmod(paths_.state.c_str(), 0755);
    }

    void TearDown() override {
        // gtest calls TearDown after a skipped SetUp and after a failed assertion too, so the root
        // check is repeated here. units_ is empty when write_units recorded nothing, and then
        // there is no unit to name.
        if (::geteuid() != 0 || units_.empty()) return;
        // Whatever the test did, nothing it started outlives it.
        run(with_now("disable"));
    }

    // The installer's units as it writes them, with the service's user
    // swapped for one that every system has: the hidden user belongs to
    // the installer and to tests that run beside this one.
    void write_units(const relvo_mac::install::RelayArgs& relay = {}) {
        // The 1000 shows up again in the tests, as the sockets' owner and as the value after
        // --allow-uid.
        for (auto& unit : relvo_mac::install::units(paths_, 1000, relay)) {
            std::string text = unit.text;
            const bool service = unit.path.filename() == relvo_mac::install::kService;
            for (const std::string key : {"User=", "Group="}) {
                // Socket units leave at the first key and are written unchanged.
                if (!service) break;
                // The newline in the search pins the end of the value, so a longer name that
                // merely begins with the hidden user's isn't taken for it. The replacement covers
                // the name alone and leaves the newline.
                const auto at = text.find(key + std::string(relvo_mac::install::kHiddenUser) + "\n");
                // A fatal assertion returns from this function only, so a caller has to check for
                // it before going on.
                ASSERT_NE(at, std::string::npos) << key;
                text.replace(at + key.size(), relvo_mac::install::kHiddenUser.size(),
                             key == "User=" ? "nobody" : "nogroup");
            }
            std::ofstream(unit.path) << text;
            units_.push_back(unit.path.filename().string());
        }
        // Stands in for the helper: says what it was given on standard
        // error and waits.
        const std::string helper = paths_.install / "relvo-helper";
        // printf reuses its format for each argument, so "serve" and "--launchd" are written as
        // "serve|--launchd|" and an argument with spaces stays recognisable as one. The exec keeps
        // the shell's pid, so the process that waits is the one that was started.
        std::ofstream(helper) << "#!/bin/sh\necho \"serving as $(id -un) with $LISTEN_FDS sockets\" >&2\n"
                                 "printf '%s|' \"$@\" >\"$HOME/args\"\n"
                                 "exec sleep 600\n";
        ::chmod(helper.c_str(), 0755);
    }

    // For "disable" this gives disable, --now and then the units in the order they were written.
    std::vector<std::string> with_now(const std::string& command) const {
        std::vector<std::string> args{command, "--now"};
        args.insert(args.end(), units_.begin(), units_.end());
        return args;
    }

    // Each call is a separate process, so the run folder named here is where one command's state
    // is left for the next, and where service_pid looks.
    Ran run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{FAKE_SYSTEMCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        return relvo_mac::test::run_to_end(root_, argv,
                                           {"FAKE_SYSTEMCTL_UNITS=" + paths_.units.string(),
                                            "FAKE_SYSTEMCTL_STATE=" + (root_ / "run")});
    }

    // The service's pid as the stand-in keeps it, once its process runs.
    std::optional<pid_t> service_pid() const {
        std::ifstream in(root_ / "run/relvo-helper.service.main");
        pid_t pid = 0;
        // Signal 0 delivers nothing and only asks whether the process exists. A missing file, an
        // unreadable number and a pid whose process is gone all give nullopt, so callers can poll
        // this.
        if (!(in >> pid) || ::kill(pid, 0) != 0) return std::nullopt;
        return pid;
    }

    RootScratch root_;
    relvo_mac::install::Paths paths_;
    std::vector<std::string> units_;
};

// The "Name:\tvalue" line of /proc/PID/status.
std::string status_field(pid_t pid, const std::string& name) {
    // The search for the value starts just past the colon: for "Uid" that is position 4, and the
    // tab there is skipped. Tabs between later columns stay in the result.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

std::string environment_value(pid_t pid, const std::string& name) {
    // The kernel separates the entries with NUL bytes, hence the delimiter below. A variable that
    // is set but empty gives "", which stays distinct from "(unset)".
    std::istringstream all(read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(all, entry, '\0');)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return "(unset)";
}

TEST_F(FakeSystemctl, RefusesWhatItDoesNotKnow) {
    std::ofstream(paths_.units / "odd.service") << "[Service]\nUser=nobody\nExecStart=/bin/true\nKillMode=none\n";
    // Values it can't read are refused with the reason, never a crash.
    std::ofstream(paths_.units / "escape.service") << "[Service]\nUser=nobody\nExecStart=/bin/echo \\xZZ\n";
    std::ofstream(paths_.units / "mask.service") << "[Service]\nUser=nobody\nExecStart=/bin/true\nUMask=-1\n";
    // The socket's path lies in the scratch root so the end of the test can check that it was
    // never created.
    std::ofstream(paths_.units / "mode.socket") << "[Socket]\nListenStream=" << (root_ / "m.sock")
                                                << "\nSocketMode=0x1ff\nService=odd.service\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The expected text shows the order of the checks. "restart" and the missing --now are
    // reported for odd.service without a word about its KillMode, so the command is judged before
    // the unit is read. is-enabled gives the same refusal as enable, so a mere query reads the
    // unit's settings too.
    const std::vector<Case> cases = {
        {{"enable", "--now", "odd.service"}, "fake-systemctl: odd.service has a setting it doesn't know: KillMode\n"},
        {{"is-enabled", "odd.service"}, "fake-systemctl: odd.service has a setting it doesn't know: KillMode\n"},
        {{"restart", "odd.service"},
         "fake-systemctl: it doesn't do \"restart\" (only daemon-reload, enable --now, disable --now, is-active, "
         "is-enabled)\n"},
        {{"enable", "odd.service"}, "fake-systemctl: enable needs --now\n"},
        {{"enable", "--now", "missing.service"}, "fake-systemctl: Unit missing.service not found.\n"},
        {{"enable", "--now", "../odd.service"}, "fake-systemctl: \"../odd.service\" isn't a unit name\n"},
        {{"is-enabled", "escape.service"},
         "fake-systemctl: escape.service: ExecStart has a \\x escape without two hexadecimal digits\n"},
        {{"enable", "--now", "escape.service"},
         "fake-systemctl: escape.service: ExecStart has a \\x escape without two hexadecimal digits\n"},
        {{"is-enabled", "mask.service"}, "fake-systemctl: mask.service: UMask isn't a mode: -1\n"},
        {{"is-enabled", "mode.socket"}, "fake-systemctl: mode.socket: SocketMode isn't a mode: 0x1ff\n"},
    };
    for (const auto& c : cases) {
        // The whole of standard error is compared, so an extra line fails the case as well.
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was started or recorded on the way.
    EXPECT_FALSE(std::filesystem::exists(root_ / "run/odd.service.supervisor"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "run/escape.service.supervisor"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "m.sock"));
    // Reloading succeeds although the unreadable units are still in the folder.
    EXPECT_EQ(run({"daemon-reload"}).status, 0);
}

TEST_F(FakeSystemctl, RunsTheInstallersUnitsAndStopsThem) {
    // A relay URL with what systemd's command lines would split, expand or
    // unquote reaches the helper as one argument, as it was given.
    const std::string url = "wss://relay.example/a b%n$HOME'\"\\;\x01";
    // Stops the test here if a unit lacked the user to swap, since the rest relies on the service
    // running as nobody.
    ASSERT_NO_FATAL_FAILURE(write_units({url, true}));
    const struct passwd* service_user = ::getpwnam("nobody");
    ASSERT_NE(service_user, nullptr);
    // The file is made beforehand and handed to the service's user, so the script can write it
    // without needing the right to create files in the folder. A gid of -1 leaves the group alone.
    // It starts empty, so the wait for content below sees the script's write.
    std::ofstream(paths_.state / "args") << "";
    ASSERT_EQ(::chown((paths_.state / "args").c_str(), service_user->pw_uid, static_cast<gid_t>(-1)), 0);
    const Ran enabled = run(with_now("enable"));
    ASSERT_EQ(enabled.status, 0) << enabled.err;

    // No wait is needed: the sockets have to be there by the time enable returns.
    for (const auto& s : paths_.sockets) {
        struct stat st{};
        ASSERT_EQ(::stat(s.path.c_str(), &st), 0) << s.path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << s.path;
        // The owner's alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << s.path;
        EXPECT_EQ(st.st_uid, 1000u) << s.path;
    }
    std::optional<pid_t> pid;
    // The lambda assigns as it polls, so pid holds the value that ended the wait.
    ASSERT_TRUE(within(5s, [&] { return (pid = service_pid()).has_value(); }));
    const std::string log = paths_.state / "helper.log";
    // echo's newline comes last, so once it is there the line can be compared whole.
    ASSERT_TRUE(within(5s, [&] { return read_file(log).find("\n") != std::string::npos; }));
    EXPECT_EQ(read_file(log), "serving as nobody with 4 sockets\n");
    ASSERT_TRUE(within(5s, [&] { return !read_file(paths_.state / "args").empty(); }));
    // Each argument ends in a bar, so the comparison also catches a split, missing or additional
    // argument.
    EXPECT_EQ(read_file(paths_.state / "args"), "serve|--launchd|--allow-uid|1000|--state|" + paths_.state.string() +
                                                    "|--relay|" + url + "|--relay-ca|" +
                                                    paths_.relay_ca().string() + "|");
    // Past the script's exec of sleep, whose process is the service's.
    ASSERT_TRUE(within(5s, [&] { return read_file("/proc/" + std::to_string(*pid) + "/cmdline").starts_with("sleep"); }));

    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid);
    // The four columns are the real, effective, saved and filesystem ids; a root id left in one of
    // them would let the service switch back.
    EXPECT_EQ(status_field(*pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    // CAP_SYS_PTRACE is capability 19.
    const auto ambient = std::stoull(status_field(*pid, "CapAmb"), nullptr, 16);
    EXPECT_TRUE(ambient & (1ULL << 19)) << status_field(*pid, "CapAmb");
    EXPECT_EQ(status_field(*pid, "NoNewPrivs"), "1");
    EXPECT_EQ(environment_value(*pid, "LISTEN_FDNAMES"), "Listener:Setup:Panel:Reader");
    // Readers of systemd's socket protocol ignore the descriptors unless this is their own pid, so
    // it must name the service and not its supervisor.
    EXPECT_EQ(environment_value(*pid, "LISTEN_PID"), std::to_string(*pid));
    EXPECT_EQ(environment_value(*pid, "HOME"), paths_.state.string());
    // 16 MiB, or all of this machine's hard limit where it can't be raised.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &own), 0);
    // With no hard limit rlim_max is the largest value, so the minimum is 16777216; a hard limit
    // of 65536 would give 65536.
    const std::string memlock = std::to_string(std::min<rlim_t>(own.rlim_max, 16 << 20));
    std::istringstream limits(read_file("/proc/" + std::to_string(*pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max locked memory")) {
            // The soft limit's column starts at offset 26. The trailing space ends the number, so
            // 167772160 doesn't pass for 16777216.
            EXPECT_EQ(line.substr(26, memlock.size() + 1), memlock + " ") << line;
        }
    }

    EXPECT_EQ(run({"is-active", "--quiet", "relvo-helper.service"}).status, 0);
    EXPECT_EQ(run({"is-active", "--quiet", "relvo-panel.socket"}).status, 0);
    const Ran is_enabled = run({"is-enabled", "relvo-helper.service"});
    EXPECT_EQ(is_enabled.status, 0);
    EXPECT_EQ(is_enabled.out, "enabled\n");
    // Enabling again while it runs starts nothing new.
    ASSERT_EQ(run(with_now("enable")).status, 0);
    EXPECT_EQ(service_pid(), pid);

    // Killed, the service comes back under a new pid.
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    std::optional<pid_t> next;
    // The state file can name the old pid for a moment after the kill, so a live pid isn't enough
    // and it must also differ.
    ASSERT_TRUE(within(10s, [&] { return (next = service_pid()).has_value() && *next != *pid; }));
    const auto restart = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
    // Goes into the test report only; the bound that can fail the test is the 10 s above.
    RecordProperty("restart_ms", static_cast<int>(restart.count()));
    // Two lines mean that the log was appended to, and that the second process was given all four
    // sockets again.
    EXPECT_TRUE(within(5s, [&] { return read_file(log).ends_with("serving as nobody with 4 sockets\n"
                                                                 "serving as nobody with 4 sockets\n"); }));

    const Ran disabled = run(with_now("disable"));
    EXPECT_EQ(disabled.status, 0) << disabled.err;
    // 3 is systemctl's status for a unit that isn't active.
    EXPECT_EQ(run({"is-active", "--quiet", "relvo-helper.service"}).status, 3);
    EXPECT_EQ(run({"is-enabled", "relvo-helper.service"}).out, "disabled\n");
    for (const auto& s : paths_.sockets) EXPECT_FALSE(std::filesystem::exists(s.path)) << s.path;
    // The pid checked is the restarted one, as the first is long gone.
    EXPECT_TRUE(within(5s, [&] { return ::kill(*next, 0) != 0; })) << "the service outlived its supervisor";
}

}  // namespace
