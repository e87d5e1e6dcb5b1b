// The app as it is installed, for the cases that must run exactly as the
// installed app runs: a test owner (a user of its own with a known
// password), the app's group, the owner's key folder and the PAM file, all
// under a root-only scratch folder and scratch names; and copies of the
// test program, one installed as the app is (root-owned, setgid to the
// group, 2755) and one plain. `run` starts a copy as the owner with one
// case of its own, which then runs as the installed app does. Everything
// is removed afterwards, the user and the group too.
//
// Cases meant to run inside are named DISABLED_InsideApp.*, so that they
// run only when started this way; they read what they need from the
// BREVANT_INSIDE_* variables.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "on_stop.hpp"
#include "processes.hpp"
#include "relvo_mac/install/install.hpp"
#include "root_scratch.hpp"

namespace brevant_app::test {

inline constexpr const char* kOwnerPassword = "brevant-test-owner-pw";

// Why the app can't be installed here, if it can't.
inline std::optional<std::string> installed_app_unavailable() {
    if (::geteuid() != 0) return "needs root: a test user, a group and setgid programs under /var/lib";
    struct statvfs vfs{};
    if (::statvfs("/var/lib", &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0)
        return "/var/lib is mounted nosuid: a setgid bit doesn't take";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line == "NoNewPrivs:\t1") return "no_new_privs is set: a setgid bit doesn't take";
    return std::nullopt;
}

#define SKIP_UNLESS_APP_INSTALLS()                                                               \
    do {                                                                                         \
        if (const auto why = ::brevant_app::test::installed_app_unavailable()) GTEST_SKIP() << *why; \
    } while (0)

// Runs a program to its end; its status (-1 when it didn't exit), its
// output and error together.
struct Ran {
    int status = -1;
    std::string output;
};

// `on_line`, when given, has each line of the output as it comes.
inline Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       const std::function<void(const std::string&)>& on_line = {}) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = relvo_mac::test::spawn(argv, -1, p[1], p[1], env);
    ::close(p[1]);
    Ran ran;
    char buf[4096];
    ssize_t n;
    std::size_t told = 0;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
        ran.output.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; on_line && (end = ran.output.find('\n', told)) != std::string::npos; told = end + 1)
            on_line(ran.output.substr(told, end + 1 - told));
    }
    ::close(p[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
}

inline std::string scratch_name(std::string_view prefix) {
    std::random_device random;
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36]);
    return name;
}

// The installer's part for the app, done by the installer's own code under
// `root` for the group `group`: the group, the owner's key folder, the PAM
// service file, and the app's programs in `app_folder` made root's with
// the group and 2755 where they lie. Its gid.
inline gid_t make_app_setup(const std::string& root, const std::string& group, uid_t owner,
                            const std::string& app_folder) {
    namespace install = relvo_mac::install;
    auto paths = install::Paths{}.under(root);
    paths.app_group = group;
    for (const auto* folder : {"/var", "/var/lib", "/etc"}) {
        const auto p = root + folder;
        ::mkdir(p.c_str(), 0755);
        EXPECT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    }
    install::Useradd directory;
    const auto gid = install::app_group(directory, group, owner);
    if (!gid) {
        ADD_FAILURE() << "the app's group: " << gid.error().error.to_string();
        return 0;
    }
    const auto keys = install::key_folder(paths, owner, *gid);
    EXPECT_TRUE(keys) << keys.error().error.to_string();
    for (const auto& made : {install::pam_service(paths), install::setgid_app(app_folder, *gid)})
        EXPECT_TRUE(made) << made.error().error.to_string();
    return *gid;
}

using relvo_mac::test::started_at;

// The processes with the user among their user ids (a setgid program's
// folder in /proc is root's), killed until none is left. What was still
// there after two seconds, for the failure's message.
inline std::string end_processes_of(uid_t uid) {
    const auto owners = [uid] {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const auto name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream status(entry.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (!line.starts_with("Uid:")) continue;
                std::istringstream ids(line.substr(4));
                uid_t id = 0;
                bool is_owner = false;
                while (ids >> id) is_owner = is_owner || id == uid;
                if (is_owner) out.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
        return out;
    };
    std::string left;
    for (int i = 0; i < 200; ++i) {
        const auto pids = owners();
        if (pids.empty()) return {};
        left.clear();
        for (const pid_t pid : pids) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            left += std::to_string(pid) + " " + name + "; ";
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return left;
}

class InstalledApp {
public:
    // What a run made, as the owner's user entry records it.
    struct Made {
        std::string owner, group, folder;
        pid_t pid = -1;
        std::string started;
    };
    static constexpr std::string_view kRecord = "brevant test owner pid ";

    InstalledApp() : owner(scratch_name("brvt")), group(scratch_name("_brvt-app-")) {
        remove_left_behind();
        const std::string record = std::string(kRecord) + std::to_string(::getpid()) + " started " +
                                   started_at(::getpid()) + " group " + group + " folder " + scratch.path();
        EXPECT_EQ(run_program({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell",
                               "/usr/sbin/nologin", "--comment", record, owner})
                      .status,
                  0);
        const ::passwd* pw = ::getpwnam(owner.c_str());
        if (pw == nullptr) {
            ADD_FAILURE() << "no test owner " << owner;
            return;
        }
        owner_uid = pw->pw_uid;
        owner_gid = pw->pw_gid;
        user_made_ = true;
        set_password();
        // The test program stands in the app's place, under the app's name.
        app_folder = scratch.folder("app", 0755);
        plain_folder = scratch.folder("plain", 0755);
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        program = relvo_mac::test::copy_program(self, app_folder + "/brevant");
        plain = relvo_mac::test::copy_program(self, plain_folder + "/brevant");
        group_gid = make_app_setup(scratch.path(), group, owner_uid, app_folder);
        group_made_ = group_gid != 0;
        key_folder = relvo_mac::install::Paths{}.under(scratch.path()).key_folder(owner_uid).string();
        struct stat st{};
        EXPECT_EQ(::stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02755u) << program;
        EXPECT_EQ(st.st_gid, group_gid) << program;
    }
    InstalledApp(const InstalledApp&) = delete;
    InstalledApp& operator=(const InstalledApp&) = delete;
    ~InstalledApp() { remove(); }

    // The runs recorded in the user entries.
    static std::vector<Made> recorded() {
        std::vector<Made> out;
        ::setpwent();
        while (const ::passwd* pw = ::getpwent()) {
            const std::string_view gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
            if (!gecos.starts_with(kRecord)) continue;
            std::istringstream words(std::string(gecos.substr(kRecord.size())));
            Made made{pw->pw_name, {}, {}, -1, {}};
            std::string started, group, folder;
            if (words >> made.pid >> started >> made.started >> group >> made.group >> folder >> made.folder &&
                started == "started" && group == "group" && folder == "folder")
                out.push_back(std::move(made));
        }
        ::endpwent();
        return out;
    }

    // `from` in the app's place, installed as the app's programs are:
    // root-owned, setgid to the app's group, 2755.
    std::string install(const std::string& from) {
        program = relvo_mac::test::copy_program(from, app_folder + "/brevant");
        EXPECT_EQ(::chown(program.c_str(), 0, group_gid), 0) << program;
        EXPECT_EQ(::chmod(program.c_str(), 02755), 0) << program;
        return program;
    }

    // The command line that runs `argv` as the owner, with the owner's own
    // group and no others.
    std::vector<std::string> as_owner(const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_uid),
                                        "--regid=" + std::to_string(owner_gid), "--clear-groups", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // One DISABLED_InsideApp case run by the installed copy (or the plain
    // one) as the owner. Its output holds gtest's report; `on_line`, when
    // given, has each line of it as it comes.
    Ran run(std::string_view inside_case, const std::vector<std::string>& env = {}, bool installed = true,
            const std::function<void(const std::string&)>& on_line = {}) const {
        std::vector<std::string> all = {"BREVANT_INSIDE_GROUP=" + group, "BREVANT_INSIDE_KEYS=" + key_folder};
        all.insert(all.end(), env.begin(), env.end());
        return run_program(as_owner({installed ? program : plain, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=DISABLED_InsideApp." + std::string(inside_case)}),
                           all, on_line);
    }

    relvo_mac::test::RootScratch scratch;
    std::string owner, group;
    uid_t owner_uid = 0;
    gid_t owner_gid = 0, group_gid = 0;
    std::string key_folder, app_folder, plain_folder, program, plain;

private:
    // Once, from the test's thread or a stop's: whatever the owner still
    // runs goes first (userdel refuses a user that has processes), then
    // the user, the group and the scratch folder.
    void remove() {
        if (removed_.exchange(true)) return;
        if (user_made_) {
            const auto left = end_processes_of(owner_uid);
            EXPECT_EQ(run_program({"/usr/sbin/userdel", owner}).status, 0) << "still running as the owner: " << left;
        }
        if (group_made_) {
            EXPECT_EQ(run_program({"/usr/sbin/groupdel", group}).status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch.path(), ignored);
    }

    // What runs that have ended left: killed outright, they removed
    // nothing. A run still going (another test program of the same ctest
    // run) keeps its own.
    static void remove_left_behind() {
        for (const auto& made : recorded()) {
            if (started_at(made.pid) == made.started) continue;
            if (const ::passwd* pw = ::getpwnam(made.owner.c_str())) end_processes_of(pw->pw_uid);
            run_program({"/usr/sbin/userdel", made.owner});
            if (made.group.starts_with("_brvt-app-") && ::getgrnam(made.group.c_str()) != nullptr)
                run_program({"/usr/sbin/groupdel", made.group});
            std::error_code ignored;
            if (made.folder.starts_with("/var/lib/relvo-test-")) std::filesystem::remove_all(made.folder, ignored);
        }
    }

    void set_password() {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        const pid_t pid = relvo_mac::test::spawn({"/usr/sbin/chpasswd"}, p[0], 1, 2);
        ::close(p[0]);
        const std::string line = owner + ":" + kOwnerPassword + "\n";
        EXPECT_TRUE(relvo_mac::test::write_pipe(p[1], crypto::view(line)));
        ::close(p[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chpasswd";
    }

    bool user_made_ = false, group_made_ = false;
    std::atomic<bool> removed_ = false;
    relvo_mac::test::OnStop on_stop_{[this] { remove(); }};
};

// Whether an inside run passed its one case.
inline ::testing::AssertionResult passed_inside(const Ran& ran) {
    if (ran.status == 0 && ran.output.find("[  PASSED  ] 1 test.") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << ran.status << ":\n" << ran.output;
}

// Inside: a variable the outer test set.
inline std::string inside(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace brevant_app::test
