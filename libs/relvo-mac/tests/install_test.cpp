/*
 * Tests the Linux install of a helper service: the unit files it writes, the service manager and
 * user directory it talks to, the report it prints, and the install as a whole. The small tests
 * call units, unit_word, report, run, Systemctl and Useradd directly. The larger ones use the
 * Installing fixture, which builds a scratch root as root, fills an app folder with short text
 * files in place of programs, and runs the real Installer over a fake user directory and a fake
 * service manager. Those fakes keep their state between installs and log their calls, so a test
 * can install twice and tell from the log, the inodes and the timestamps what was done again. A
 * test sets the fixture's fields first and then calls install(), which builds a new Installer from
 * them each time.
 */
#include "relvo_mac/install/install.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "relvo_mac/relay/socket.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "root_scratch.hpp"

namespace relvo_mac::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// Reads an expected unit text and fills in its two placeholders. With an empty root, "@ROOT@/var"
// becomes "/var", which is what the units of an unprefixed Paths must hold.
std::string golden(std::string_view unit, const std::string& root, std::uint32_t uid) {
    std::string text = read_file(std::string(BREVANT_TESTDATA_DIR) + "/relvo-helper-units/" + std::string(unit));
    // The search resumes behind the inserted text, so a replacement is never scanned for its own
    // placeholder and the loop ends even if the root contained "@ROOT@".
    for (auto [from, to] : {std::pair<std::string, std::string>{"@ROOT@", root}, {"@UID@", std::to_string(uid)}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

TEST(Units, AreTheirGoldenTexts) {
    // A default Paths carries no scratch prefix, so this checks the locations used on a real
    // machine.
    const auto files = units(Paths{}, 501);
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.push_back(f.path.filename().string());
        EXPECT_EQ(f.path.parent_path(), "/etc/systemd/system");
        EXPECT_EQ(f.text, golden(f.path.filename().string(), "", 501)) << f.path;
    }
    // The order is part of the check: the service comes first, and the quoting test below relies
    // on that when it takes front().
    EXPECT_EQ(names, (std::vector<std::string>{"relvo-helper.service", "relvo-listener.socket", "relvo-setup.socket",
                                               "relvo-panel.socket", "relvo-reader.socket"}));
}

TEST(Units, QuoteWhatSystemdWouldSplitOrExpand) {
    // Each pair is a word and its form in a unit file. Plain paths and URLs stay bare. An empty
    // word needs quotes to exist at all, and a lone ";" would otherwise separate two commands. "%"
    // and "$" are doubled because systemd expands them even inside quotes, and control bytes
    // become \x escapes, so a newline is written as \x0a and can't end the line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/local/libexec/relvo/relvo-helper", "/usr/local/libexec/relvo/relvo-helper"},
        {"wss://relay.example:8443/x", "wss://relay.example:8443/x"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"wss://h/%n", "\"wss://h/%%n\""},
        {"$HOME", "\"$$HOME\""},
        {"it's", "\"it's\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"a\nb\x7f", "\"a\\x0ab\\x7f\""},
        {";", "\";\""},
    };
    for (const auto& [word, written] : cases) EXPECT_EQ(unit_word(word), written) << word;

    // The relay's URL and its authority's copy end the service's command
    // line, one word each.
    const auto service = units(Paths{}, 501, {"wss://relay.example/a b", true}).front().text;
    // The newline at each end of the expected text pins the whole ExecStart line, so an extra
    // option before or after it fails the test.
    EXPECT_NE(service.find("\nExecStart=/usr/local/libexec/relvo/relvo-helper serve --launchd --allow-uid 501 "
                           "--state /var/relvo --relay \"wss://relay.example/a b\" "
                           "--relay-ca /usr/local/libexec/relvo/relay-ca.pem\n"),
              std::string::npos)
        << service;
}

TEST(Systemctl, IsPresentOnlyWhereSystemdRunsTheMachine) {
    SKIP_UNLESS_ROOT();
    test::RootScratch root;
    // The paths are moved under an empty scratch root, so what the machine itself runs doesn't
    // matter. The test then adds one precondition at a time and sees the complaint move from the
    // missing systemd folder to the missing program to none.
    const Paths paths = Paths{}.under(root.path());
    Systemctl jobs(paths);
    const auto absent = jobs.present();
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().to_string(), "systemd isn't running this machine (there is no " +
                                              paths.systemd_running.string() +
                                              "), and the helper runs as its service; start the machine with "
                                              "systemd");
    fs::create_directories(paths.systemd_running);
    const auto no_program = jobs.present();
    ASSERT_FALSE(no_program.has_value());
    EXPECT_EQ(no_program.error().to_string(), "there is no " + paths.systemctl.string() +
                                                  " to start the helper's service with: No such file or directory");
    fs::create_directories(paths.systemctl.parent_path());
    // Any executable will do for this check, so a copy of /bin/true stands at systemctl's path.
    fs::copy_file("/bin/true", paths.systemctl);
    EXPECT_TRUE(jobs.present().has_value());
}

TEST(Report, WhatTheCommandPrints) {
    const Result<Installed> running = Installed{std::string(64, 'a'), std::nullopt};
    // Installed but not running still counts as success: the token is printed, the reason follows
    // on a second line of standard output, and the status is 0.
    const Result<Installed> not_running = Installed{std::string(64, 'b'), "systemctl enable: it broke"};
    const Result<Installed> failed =
        std::unexpected(Tagged(Reason::UnsafeFolder, io::Error::other("/usr/local must be owned by root")));
    // An error tagged without a reason is reported with the code "other".
    const Result<Installed> untagged = std::unexpected(Tagged(io::Error::other("no free user id in 300-399")));
    struct Case {
        // Points at one of the results above, which outlive the table.
        const Result<Installed>* result;
        std::string out, err;
        int status;
    };
    for (const auto& c : std::vector<Case>{
             {&running, std::string(64, 'a') + "\n", "", 0},
             {&not_running, std::string(64, 'b') + "\nhelper-not-running systemctl enable: it broke\n", "", 0},
             {&failed, "", "brevant-reason: unsafe-folder\nrelvo-helper: /usr/local must be owned by root\n", 1},
             {&untagged, "", "brevant-reason: other\nrelvo-helper: no free user id in 300-399\n", 1},
         }) {
        const auto r = report(*c.result);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // These codes are printed after "brevant-reason:", so they are output that a caller can match
    // on, not just names.
    for (auto [reason, code] : {std::pair{Reason::NoOp, "no-op"}, std::pair{Reason::OpNotSigned, "op-not-signed"},
                                std::pair{Reason::DamagedApp, "damaged-app"},
                                std::pair{Reason::UnsafeFolder, "unsafe-folder"}, std::pair{Reason::Other, "other"}})
        EXPECT_EQ(Reason(reason).code(), code);
}

TEST(Run, OutputOrTheProgramsOwnComplaint) {
    // Only standard output is returned; what a successful program writes to standard error doesn't
    // get into the value.
    EXPECT_EQ(run("/bin/sh", std::vector<std::string>{"-c", "echo out; echo noise >&2"}).value(), "out\n");
    // On failure the message is built from standard error with the surrounding white space
    // trimmed, so "  it broke\n\n" becomes "it broke". The "partial" already written to standard
    // output isn't part of it.
    EXPECT_EQ(run("/bin/sh", std::vector<std::string>{"-c", "echo partial; printf '  it broke\\n\\n' >&2; exit 3"})
                  .error()
                  .to_string(),
              "/bin/sh failed: it broke");
    // Nothing of this process's environment reaches the program.
    ::setenv("RELVO_TEST_SECRET", "x", 1);
    // The comparison is exact, so it shows both that the variable set above is missing and that
    // the program gets a fixed PATH and locale and nothing more.
    EXPECT_EQ(run("/usr/bin/env", {}).value(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
    EXPECT_FALSE(run("/nonexistent/program", {}).has_value());
}

TEST(Useradd, LooksAtTheSystemsUsersAndGroups) {
    Useradd directory;
    EXPECT_TRUE(directory.uid_taken(0));
    EXPECT_TRUE(directory.gid_taken(0));
    // Fits in 32 unsigned bits but not in a signed int, and is far above the ids that systems hand
    // out, so it should be free.
    EXPECT_FALSE(directory.uid_taken(4'000'000'000u));
    EXPECT_FALSE(directory.gid_taken(4'000'000'000u));
    // A machine may really have this group or user, for instance from an install. The lookup is
    // then left unchecked, since its right answer isn't known here.
    if (::getgrnam("_relvo") == nullptr) {
        EXPECT_EQ(directory.group_id(), std::nullopt);
    }
    if (::getpwnam("_relvo") == nullptr) {
        EXPECT_EQ(directory.user_ids(), std::nullopt);
    }
}

TEST(Useradd, MakesASystemGroupWithoutMembers) {
    SKIP_UNLESS_ROOT();
    Useradd directory;
    // The process id keeps two test runs on one machine from using the same group name.
    const std::string name = "_relvo-test-" + std::to_string(::getpid());
    // This has to come before the guard below: if the group already exists the test returns here,
    // and the guard never gets to delete a group the test didn't make.
    ASSERT_EQ(directory.group_named(name), std::nullopt);
    // Deletes the group when the test ends, also when a failed ASSERT returns early, so no group
    // is left on the machine.
    struct Remove {
        std::string name;
        ~Remove() { (void)run("/usr/sbin/groupdel", std::vector<std::string>{name}); }
    } remove{name};
    const auto gid = app_group(directory, name, 0);
    ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
    EXPECT_EQ(directory.group_named(name), *gid);
    EXPECT_LT(*gid, 1000u);  // a system group
    // The member list ends with a null pointer, so a null first entry means the group has no
    // members.
    EXPECT_EQ(::getgrgid(*gid)->gr_mem[0], nullptr);
    EXPECT_EQ(app_group(directory, name, 0).value(), *gid);  // found, not made again
    // Root's primary group and the groups it is listed in are its own.
    EXPECT_TRUE(directory.member(0, 0));
    EXPECT_FALSE(directory.member(0, *gid));
    EXPECT_FALSE(directory.member(4'000'000'000u, 0));
}

// The directory of users and groups, as the installer sees it.
struct FakeDirectory : Directory {
    // Lies outside 300-399, the range the hidden user's id is taken from, so the two ids can't be
    // confused in the checks.
    static constexpr std::uint32_t kAppGid = 990;
    // The ids that count as taken. None is in 300-399, so an install with these defaults gets 300.
    std::set<std::uint32_t> uids{0, 1, 2}, gids{0, 1, 2};
    // The hidden user, empty until create() has made it. Once it is set, a later install finds the
    // user here and makes no second one.
    std::optional<setup::Owner> made;
    // The hidden user's group. A test may set it without `made` to stand for an earlier attempt
    // that got only as far as the group.
    std::optional<std::uint32_t> group;
    // The id of the app's group, empty until create_group() runs or a test sets it.
    std::optional<std::uint32_t> app_group;
    // The owner uids in the app's group.
    std::set<std::uint32_t> app_members;
    // Only what is made gets logged, in order; lookups leave no trace. An empty log therefore
    // means that no user or group was made.
    std::vector<std::string> log;
    // Makes create() report success without a user appearing.
    bool create_fails = false;

    std::optional<std::uint32_t> group_named(const std::string& name) override {
        // A lookup of any other group name fails the test.
        EXPECT_EQ(name, "_relvo-app");
        return app_group;
    }
    io::Result<void> create_group(const std::string& name) override {
        log.push_back("group " + name);
        app_group = kAppGid;
        return {};
    }
    bool member(std::uint32_t uid, std::uint32_t gid) override {
        // An empty app_group equals no gid, so nobody is a member before the group exists. A test
        // that wants a member must set both fields.
        return app_group == gid && app_members.contains(uid);
    }

    std::optional<setup::Owner> user_ids() override { return made; }
    std::optional<std::uint32_t> group_id() override { return group; }
    bool uid_taken(std::uint32_t id) override { return uids.contains(id); }
    bool gid_taken(std::uint32_t id) override { return gids.contains(id); }
    io::Result<void> create(std::uint32_t id, const fs::path& home) override {
        // A group that already has this id is taken over without a log line, which lets a test
        // tell a reused group from a new one.
        if (group != id) log.push_back("group " + std::to_string(id));
        group = id;
        log.push_back("user " + std::to_string(id) + " " + home.string());
        // Success is returned although `made` stays empty, so the installer can notice only by
        // looking the user up again afterwards.
        if (create_fails) return {};
        made = setup::Owner{id, id};
        return {};
    }
};

// A service manager in memory. Bootstrap and bootout switch `running`, which loaded() reports, so
// the state carries over from one install to the next as it would on a machine. Calls to present()
// and sockets_ready() aren't logged; the latter are counted in `polls`.
struct FakeJobs : Jobs {
    // Tells sockets_ready() which files to make and look for. It must be set again whenever a test
    // replaces the whole fake.
    Paths paths;
    std::vector<std::string> log;
    bool running = false;
    // Why there is no service manager, when there is none.
    std::optional<std::string> absent;

    io::Result<void> present() override {
        if (absent) return io::fail(io::Error::other(*absent));
        return {};
    }
    std::optional<std::string> bootstrap_error;
    // The poll of sockets_ready at which the sockets appear; 0 never.
    int appear_at = 1;
    int polls = 0;

    bool loaded() override {
        log.push_back("loaded");
        return running;
    }
    io::Result<void> bootstrap() override {
        log.push_back("bootstrap");
        // A failed start returns before `running` is set, so the service still counts as not
        // loaded.
        if (bootstrap_error) return io::fail(io::Error::other(*bootstrap_error));
        running = true;
        return {};
    }
    void bootout() override {
        log.push_back("bootout");
        running = false;
    }
    bool sockets_ready() override {
        // The count goes up before it is compared, so the first poll is number 1 and an appear_at
        // of 0 is never met. With appear_at 4, polls 1 to 3 find no files, and poll 4 makes them
        // and returns true. Socket files left by an earlier install count as ready at once,
        // because bootout() doesn't remove them.
        if (++polls == appear_at)
            for (const auto& s : paths.sockets) std::ofstream(s.path) << "";
        for (const auto& s : paths.sockets)
            if (!fs::exists(s.path)) return false;
        return true;
    }
};

// What the tests compare to tell whether a file was left alone: a replaced file has another inode,
// rewritten content moves mtime, and a chmod or chown moves ctime.
struct Stat {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    ino_t inode;
    timespec mtime;
    timespec ctime;
};

Stat stat_of(const fs::path& p) {
    // lstat looks at a link itself, not at its target. The mask drops the file type but keeps the
    // setgid bit, so a setgid program reads as 02755.
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino, st.st_mtim, st.st_ctim};
}

// Gives each test its own scratch root, fakes and install options. The tests need root because
// they check real owners, groups and modes on disk.
class Installing : public ::testing::Test {
protected:
    // WhatStopsIt also calls this by hand for each of its cases, so it has to build everything on
    // disk afresh. It doesn't reset the fakes, apart from the paths in jobs_.
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        scratch_.emplace();
        root_ = scratch_->path();
        paths_ = Paths{}.under(root_);
        for (const auto& d : {paths_.usr_local / "bin", paths_.units, fs::path(root_) / "var/run", helpers()})
            make_dir(d);
        // Only the first of the places searched for op gets one, so removing this file leaves no
        // op to find.
        write(paths_.op_places[0], "op v1");
        write(helpers() / "relvo-helper", "helper v1");
        // This op is the app's look-alike, which goes to the bin folder; the one written above
        // goes to the install folder. The different contents show which went where.
        write(helpers() / "op", "look-alike v1");
        write(helpers() / "brevant", "app v1");
        write(helpers() / "brevant-reader", "reader v1");
        jobs_.paths = paths_;
    }

    // Gives the folder and its parents mode 0755 whatever the umask is, because the installer
    // refuses folders that others can write to and the forked tests must reach the tree without
    // root. The walk up stops before /var/lib, /var or the root itself, so those keep their modes.
    static void make_dir(const fs::path& d) {
        fs::create_directories(d);
        for (fs::path p = d; p.string().size() > 1; p = p.parent_path()) {
            if (p == "/var/lib" || p == "/var") break;
            ::chmod(p.c_str(), 0755);
        }
    }
    // Truncating an existing file keeps its inode. The mode is set explicitly because the umask
    // would otherwise decide it.
    static void write(const fs::path& p, std::string_view content, mode_t mode = 0755) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }

    fs::path helpers() const { return fs::path(root_) / "app"; }

    Installer installer() {
        // Built anew for each call, so changes to staged_, relay_ or relay_ca_ take effect at the
        // next install while the fakes keep their history.
        return Installer{paths_, helpers(), directory_, jobs_, 2s, staged_, relay_, relay_ca_};
    }
    Result<Installed> install(std::uint32_t owner = 501) { return installer().install(owner); }

    // The installed things whose change a second install must not make.
    std::vector<fs::path> installed_files() const {
        std::vector<fs::path> out{paths_.install / "relvo-helper", paths_.bin() / "op", paths_.install / "op",
                                  paths_.signatures()};
        // Only the paths are used, so the owner given here doesn't matter.
        for (const auto& u : units(paths_, 501)) out.push_back(u.path);
        return out;
    }
    // The app's, which stay as they are whoever the owner is.
    std::vector<fs::path> app_files() const {
        return {helpers() / "brevant", helpers() / "brevant-reader", paths_.keys, paths_.key_folder(501), paths_.pam};
    }

    void expect_failure(const Result<Installed>& got, Reason reason, const std::string& text) {
        // Stops here when the install succeeded, since there is no error to read then. An ASSERT
        // returns only from this function; the calling test goes on.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(Reason::of(got.error()).code(), reason.code());
        EXPECT_EQ(got.error().to_string(), text);
    }

    // Optional so that SetUp can make it after the check for root and a test can replace it
    // between cases.
    std::optional<test::RootScratch> scratch_;
    std::string root_;
    Paths paths_;
    FakeDirectory directory_;
    FakeJobs jobs_;
    // Called with the path of a staged copy, which lets a test alter the copy after it is made.
    // Empty in all tests but one.
    std::function<void(const fs::path&)> staged_;
    // Left empty, the install is told of no relay and keeps the one that an earlier install wrote
    // into the service.
    std::optional<std::string> relay_;
    std::optional<fs::path> relay_ca_;
};

TEST_F(Installing, AFirstInstall) {
    // An ACL on a folder that is already there goes.
    make_dir(paths_.libexec);
    // Sets an access entry and, with -d, a default entry that new files in the folder would
    // inherit. The result only decides the note printed below, because some filesystems keep no
    // ACLs.
    const bool acls = std::system(("/usr/bin/setfacl -m u:1:rwx -d -m u:1:rwx " + paths_.libexec.string() +
                                   " 2>/dev/null").c_str()) == 0;
    const auto got = install();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();

    // The app's group is made first, then the hidden user's own group and the user. 300 is the
    // lowest id of the range and is free as both.
    EXPECT_EQ(directory_.log, (std::vector<std::string>{"group _relvo-app", "group 300",
                                                        "user 300 " + paths_.state.string()}));
    // The app's programs run in its group; its key folder is that group's.
    for (const auto& [path, mode, gid] : {std::tuple{helpers() / "brevant", 02755u, FakeDirectory::kAppGid},
                                          std::tuple{helpers() / "brevant-reader", 02755u, FakeDirectory::kAppGid},
                                          std::tuple{paths_.keys, 0755u, 0u},
                                          std::tuple{paths_.key_folder(501), 0770u, FakeDirectory::kAppGid},
                                          std::tuple{paths_.pam, 0644u, 0u}}) {
        // 02755 is setgid: brevant and its reader run with group 990 whoever starts them. The key
        // folder is 0770, root's and that group's, so the owner's other programs are shut out of
        // it.
        const auto s = stat_of(path);
        EXPECT_EQ(s.mode, mode) << path;
        EXPECT_EQ(s.uid, 0u) << path;
        EXPECT_EQ(s.gid, gid) << path;
    }
    EXPECT_EQ(read_file(paths_.pam), "@include common-auth\n@include common-account\n");
    // The app's programs get a new group and mode but keep their content.
    EXPECT_EQ(read_file(helpers() / "brevant"), "app v1");
    const auto state = stat_of(paths_.state);
    EXPECT_EQ(state.mode, 0700u);
    EXPECT_EQ(state.uid, 300u);
    EXPECT_EQ(state.gid, 300u);
    for (const auto& [dir, mode] : {std::pair{paths_.libexec, 0755}, std::pair{paths_.install, 0755},
                                    std::pair{paths_.bin(), 0755}, std::pair{paths_.staging(), 0700}}) {
        // The folders that programs run from can be read by everyone; staging, where copies are
        // made and checked, is open to root alone.
        const auto s = stat_of(dir);
        EXPECT_EQ(s.mode, static_cast<mode_t>(mode)) << dir;
        EXPECT_EQ(s.uid, 0u);
        EXPECT_EQ(s.gid, 0u);
        EXPECT_FALSE(onepassword::has_acl(dir.string()).value()) << dir;
    }
    if (!acls) std::printf("setfacl failed: this filesystem keeps no ACLs, so none was there to remove\n");
    for (const auto& [from, to] : {std::pair{helpers() / "relvo-helper", paths_.install / "relvo-helper"},
                                   std::pair{helpers() / "op", paths_.bin() / "op"},
                                   std::pair{paths_.op_places[0], paths_.install / "op"}}) {
        EXPECT_EQ(read_file(to), read_file(from)) << to;
        const auto s = stat_of(to);
        EXPECT_EQ(s.mode, 0755u) << to;
        EXPECT_EQ(s.uid, 0u);
    }
    for (const auto& u : units(paths_, 501)) {
        EXPECT_EQ(read_file(u.path), golden(u.path.filename().string(), root_, 501)) << u.path;
        EXPECT_EQ(stat_of(u.path).mode, 0644u);
    }
    // One line for each of the five programs, a label and the SHA-256 of the source in the app
    // folder or of the op that was found, in this fixed order.
    EXPECT_EQ(read_file(paths_.signatures()), "helper " + test::sha256_hex("helper v1") + "\nlook-alike " +
                                                  test::sha256_hex("look-alike v1") + "\nop " +
                                                  test::sha256_hex("op v1") + "\napp " + test::sha256_hex("app v1") +
                                                  "\nreader " + test::sha256_hex("reader v1") + "\n");
    // A first install stops the service without asking whether it is loaded, and then starts it.
    EXPECT_EQ(jobs_.log, (std::vector<std::string>{"bootout", "bootstrap"}));
    EXPECT_TRUE(fs::is_empty(paths_.staging()));

    // The token printed is the start of the token file, which the hidden
    // user owns.
    EXPECT_EQ(got->not_running, std::nullopt);
    const auto out = report(got).out;
    // 32 token bytes make 64 hex digits, and the newline makes 65. The first character that isn't
    // a lower-case hex digit must therefore be at index 64.
    ASSERT_EQ(out.size(), 65u);
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 64u);
    const std::string file = read_file(paths_.state / "setup-token");
    ASSERT_EQ(file.size(), 40u);
    // Only the first 32 of the file's 40 bytes are the token.
    EXPECT_EQ(out.substr(0, 64), crypto::to_hex(crypto::view(file).first(32)));
    const auto token = stat_of(paths_.state / "setup-token");
    EXPECT_EQ(token.mode, 0600u);
    EXPECT_EQ(token.uid, 300u);
    EXPECT_EQ(token.gid, 300u);
}

TEST_F(Installing, AgainChangesNothingThatIsRight) {
    const auto first = install();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    std::vector<Stat> before, app_before;
    for (const auto& f : installed_files()) before.push_back(stat_of(f));
    for (const auto& f : app_files()) app_before.push_back(stat_of(f));
    jobs_.log.clear();

    const auto second = install();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    const auto app = app_files();
    for (std::size_t i = 0; i < app.size(); ++i) {
        const auto now = stat_of(app[i]);
        // The app's files are changed in place, so ctime is what would show a needless chmod or
        // chown. It moves even when the mode or owner set is the one already there.
        EXPECT_EQ(now.inode, app_before[i].inode) << app[i];
        EXPECT_EQ(now.ctime.tv_sec, app_before[i].ctime.tv_sec) << app[i];
        EXPECT_EQ(now.ctime.tv_nsec, app_before[i].ctime.tv_nsec) << app[i];
    }
    const auto files = installed_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto now = stat_of(files[i]);
        // Installed files are checked by inode and mtime: the same inode means no new copy took
        // the file's place, and the same mtime that it wasn't rewritten.
        EXPECT_EQ(now.inode, before[i].inode) << files[i];
        EXPECT_EQ(now.mtime.tv_sec, before[i].mtime.tv_sec) << files[i];
        EXPECT_EQ(now.mtime.tv_nsec, before[i].mtime.tv_nsec) << files[i];
    }
    // With every file right the installer asks whether the service is loaded, and leaves it
    // running because it is.
    EXPECT_EQ(jobs_.log, std::vector<std::string>{"loaded"});
    // The token is the exception: each install makes a new one and writes it to the file, so the
    // earlier token no longer matches.
    EXPECT_NE(second->token, first->token);
    EXPECT_EQ(crypto::to_hex(crypto::view(read_file(paths_.state / "setup-token")).first(32)), second->token);
    EXPECT_EQ(directory_.log.size(), 3u);  // the groups and the user were made once

    // Another owner: everything is copied again and the service restarted.
    jobs_.log.clear();
    ASSERT_TRUE(install(502).has_value());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i] == paths_.signatures()) continue;  // its content is the same
        // `before` still holds the inodes of the first install, so a difference means the file was
        // replaced for owner 502.
        EXPECT_NE(stat_of(files[i]).inode, before[i].inode) << files[i];
    }
    EXPECT_EQ(read_file(paths_.units / "relvo-helper.service"), golden("relvo-helper.service", root_, 502));
    EXPECT_EQ(jobs_.log, (std::vector<std::string>{"bootout", "bootstrap"}));
}

TEST_F(Installing, WhatStopsIt) {
    const std::string link_text = " is a link; remove it and try again";
    const std::string not_root_only = " must be owned by root, writable only by root, not a link, and without ACLs";
    struct Case {
        std::string name;
        // Makes one thing wrong in a scratch tree that is otherwise fit to install.
        std::function<void()> spoil;
        Reason reason;
        // The text, once the scratch root of the case is made.
        std::function<std::string()> text;
    };
    const std::vector<Case> cases = {
        {"no op in either place", [&] { fs::remove(paths_.op_places[0]); }, Reason::NoOp,
         [] {
             return std::string("Install 1Password's command line tool first: 1Password's CLI for Linux, from "
                                "1Password (its Debian package or its download)");
         }},
        {"an op writable by its group", [&] { ::chmod(paths_.op_places[0].c_str(), 0775); }, Reason::OpNotSigned,
         [&] { return paths_.op_places[0].string() + " isn't 1Password's signed op"; }},
        {"an op owned by another user", [&] { ASSERT_EQ(::chown(paths_.op_places[0].c_str(), 1, 1), 0); },
         Reason::OpNotSigned, [&] { return paths_.op_places[0].string() + " isn't 1Password's signed op"; }},
        {"a group-writable /usr/local", [&] { ::chmod(paths_.usr_local.c_str(), 0775); }, Reason::UnsafeFolder,
         [&] { return paths_.usr_local.string() + not_root_only; }},
        {"libexec a link", [&] { fs::create_directory_symlink("/tmp", paths_.libexec); }, Reason::Other,
         [&] { return paths_.libexec.string() + link_text; }},
        {"every id taken",
         [&] {
             // An id must be free both as a user and as a group. Even numbers are taken as groups
             // and odd ones as users, so 300 is ruled out by its group and 301 by its user, and
             // neither set alone fills the range.
             for (std::uint32_t n = 300; n <= 399; ++n) (n % 2 ? directory_.uids : directory_.gids).insert(n);
         },
         Reason::Other, [] { return std::string("no free user id in 300-399"); }},
        {"a user the directory didn't make", [&] { directory_.create_fails = true; }, Reason::Other,
         [] { return std::string("the hidden user wasn't created"); }},
        {"an owner in the app's group",
         [&] {
             // Both are needed: the fake counts a member only when the group exists under the gid
             // asked for.
             directory_.app_group = FakeDirectory::kAppGid;
             directory_.app_members.insert(501);
         },
         Reason::Other,
         [] {
             return std::string("uid 501 is in the group _relvo-app, which only Brevant's own programs may run as; "
                                "take uid 501 out of it and install again");
         }},
        {"an app its owner's programs could change", [&] { ::chmod((helpers() / "brevant").c_str(), 0775); },
         Reason::DamagedApp, [&] { return (helpers() / "brevant").string() + not_root_only; }},
        {"an app's folder its owner's programs could change",
         [&] { ASSERT_EQ(::chown(helpers().c_str(), 501, 0), 0); }, Reason::DamagedApp,
         [&] { return helpers().string() + not_root_only; }},
        {"a reader that is a link",
         [&] {
             fs::remove(helpers() / "brevant-reader");
             // The target is a real program of the system, so it is the link itself that gets the
             // reader refused.
             fs::create_symlink("/bin/true", helpers() / "brevant-reader");
         },
         Reason::DamagedApp, [&] { return (helpers() / "brevant-reader").string() + not_root_only; }},
        {"a key folder that is a link",
         [&] {
             // The parent has to exist before the link can be put in the key folder's place.
             make_dir(paths_.keys);
             fs::create_directory_symlink("/tmp", paths_.key_folder(501));
         },
         Reason::Other, [&] { return paths_.key_folder(501).string() + link_text; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over with a new scratch root and directory, because a case may leave
        // files changed, ids taken or create_fails set. SetUp also points paths_ at the new root,
        // which the functions in the table read through their references.
        TearDown();
        scratch_.reset();
        directory_ = FakeDirectory{};
        SetUp();
        c.spoil();
        // The text is worked out only now, because the paths in it belong to the scratch root just
        // made.
        expect_failure(install(), c.reason, c.text());
        // Whatever stops the install, it must do so before the helper's program is in place.
        EXPECT_FALSE(fs::exists(paths_.install / "relvo-helper"));
    }
}

TEST_F(Installing, WithoutItsServiceManagerItStopsBeforeMakingAnything) {
    jobs_.absent = "systemd isn't running this machine";
    const auto got = install();
    expect_failure(got, Reason::Other, "systemd isn't running this machine");
    EXPECT_EQ(report(got).status, 1);
    EXPECT_FALSE(fs::exists(paths_.state));
    EXPECT_FALSE(fs::exists(paths_.libexec));
    // The service manager is checked before the groups and the user are made, so a refusal leaves
    // nothing to undo.
    EXPECT_TRUE(directory_.log.empty());
    EXPECT_TRUE(jobs_.log.empty());
}

TEST_F(Installing, TheRelayItIsToldOfIsTheServicesAndStays) {
    const auto ca = fs::path(root_) / "relay-ca.pem";
    write(ca, read_file(relvo_relay_testing::test_ca().ca()), 0600);
    const auto service = [&] { return read_file(paths_.units / kService); };
    // True when the command line ends with exactly this tail, since the next line of the unit must
    // follow it. A tail without --relay-ca thus also shows that no authority was passed.
    const auto exec_end = [&](std::string_view tail) {
        return service().find(std::string(tail) + "\nEnvironment=") != std::string::npos;
    };

    relay_ = "wss://relay.example:9443/base";
    relay_ca_ = ca;
    ASSERT_TRUE(install().has_value());
    EXPECT_TRUE(exec_end(" --relay wss://relay.example:9443/base --relay-ca " + paths_.relay_ca().string()))
        << service();
    // The service reads a copy that only root can change.
    EXPECT_EQ(read_file(paths_.relay_ca()), read_file(ca));
    const auto copy = stat_of(paths_.relay_ca());
    EXPECT_EQ(copy.mode, 0644u);
    EXPECT_EQ(copy.uid, 0u);

    // The app installs with the owner alone: the relay stays, nothing is
    // rewritten and the service keeps running.
    relay_.reset();
    relay_ca_.reset();
    const std::string before = service();
    jobs_.log.clear();
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(service(), before);
    // An install that names no relay writes the same unit as before, so the service isn't
    // restarted.
    EXPECT_EQ(jobs_.log, std::vector<std::string>{"loaded"});
    // Another owner too.
    ASSERT_TRUE(install(502).has_value());
    // The unit is written anew for owner 502, and the relay and its authority are carried over
    // into it.
    EXPECT_TRUE(exec_end(" --relay wss://relay.example:9443/base --relay-ca " + paths_.relay_ca().string()));

    // A new authority alone keeps the URL.
    const std::string another = read_file(relvo_relay_testing::test_ca().cert());
    write(ca, another, 0600);
    relay_ca_ = ca;
    ASSERT_TRUE(install(502).has_value());
    EXPECT_EQ(read_file(paths_.relay_ca()), another);
    EXPECT_TRUE(exec_end(" --relay wss://relay.example:9443/base --relay-ca " + paths_.relay_ca().string()));
    // A file that keeps a key beside its certificate: the copy, which every
    // user may read, holds the certificate alone.
    write(ca, another + read_file(relvo_relay_testing::test_ca().key()), 0600);
    ASSERT_TRUE(install(502).has_value());
    EXPECT_EQ(read_file(paths_.relay_ca()), another);

    // A relay named afresh without an authority is checked against the
    // system's roots: the copy goes.
    relay_ = "wss://other.example";
    relay_ca_.reset();
    jobs_.log.clear();
    ASSERT_TRUE(install(502).has_value());
    // The tail starts at --state, so it shows that the new URL directly follows the state folder
    // and that --relay-ca is gone.
    EXPECT_TRUE(exec_end(" --state " + paths_.state.string() + " --relay wss://other.example")) << service();
    EXPECT_FALSE(fs::exists(paths_.relay_ca()));
    EXPECT_EQ(jobs_.log, (std::vector<std::string>{"bootout", "bootstrap"}));
    relay_.reset();
    ASSERT_TRUE(install(502).has_value());
    // The relay kept is the latest one, still without an authority: the removed copy doesn't come
    // back.
    EXPECT_TRUE(exec_end(" --relay wss://other.example"));
}

TEST_F(Installing, ARelayItCantUseIsRefusedBeforeAnythingIsMade) {
    const auto pem = fs::path(root_) / "ca.pem";
    const auto not_pem = fs::path(root_) / "notes.txt";
    const auto big = fs::path(root_) / "big.pem";
    write(pem, read_file(relvo_relay_testing::test_ca().ca()), 0600);
    const auto fifo = fs::path(root_) / "pipe.pem";
    // Opening a pipe for reading normally waits for a writer, and this one never gets any. An
    // install that opened it that way would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write(not_pem, "just words\n", 0600);
    // One byte over the limit: 256 KiB is 262144 bytes and this file has 262145.
    write(big, std::string(256 * 1024 + 1, 'A'), 0600);
    struct Case {
        std::optional<std::string> url;
        std::optional<fs::path> ca;
        std::string text;
    };
    // The expected text for a URL that doesn't parse is taken from relay::endpoint itself, so the
    // parser's wording can change without breaking this test. The last two cases name no URL: an
    // authority is checked even when it comes alone.
    const std::vector<Case> cases = {
        {"https://relay.example", std::nullopt, "the relay URL must use wss"},
        {"wss://relay.example/a --op /tmp/op", std::nullopt,
         "the relay URL doesn't parse: " + relay::endpoint("wss://relay.example/a --op /tmp/op").error().to_string()},
        {"wss://relay.example/\nExecStartPre=/bin/sh", std::nullopt,
         "the relay URL doesn't parse: " +
             relay::endpoint("wss://relay.example/\nExecStartPre=/bin/sh").error().to_string()},
        {"relay.example", std::nullopt,
         "the relay URL doesn't parse: " + relay::endpoint("relay.example").error().to_string()},
        {"wss://relay.example", fs::path(root_) / "missing.pem",
         "couldn't read the relay's authority " + root_ + "/missing.pem: No such file or directory"},
        {"wss://relay.example", not_pem, not_pem.string() + " holds no certificate in PEM"},
        {"wss://relay.example", big, big.string() + " is larger than 256 KiB: it isn't a relay's authority"},
        {std::nullopt, fs::path(root_), root_ + " isn't a plain file"},
        // A pipe nobody writes to doesn't hold the installer.
        {std::nullopt, fifo, fifo.string() + " isn't a plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        relay_ = c.url;
        relay_ca_ = c.ca;
        expect_failure(install(), Reason::Other, c.text);
        // All cases share one scratch root, so these checks also show that no earlier case left
        // anything behind.
        EXPECT_FALSE(fs::exists(paths_.libexec));
        EXPECT_FALSE(fs::exists(paths_.state));
    }
}

TEST_F(Installing, NothingIsTouchedWithoutRoot) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Root is given up in a child process, because setuid can't be undone and the rest of the
    // tests still need root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group has to change first: after setuid the process may no longer change it. Exit
        // status 3 keeps a failure here apart from the 1 that a refused install reports.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto r = report(install());
        (void)!::write(fds[1], r.err.data(), r.err.size());
        ::_exit(r.status);
    }
    ::close(fds[1]);
    std::string err;
    char buf[512];
    // Reads until the end of the pipe, which comes only once no write end is open. That is why the
    // parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "brevant-reason: other\nrelvo-helper: install needs administrator authorization\n");
    EXPECT_FALSE(fs::exists(paths_.state));
    EXPECT_FALSE(fs::exists(paths_.libexec));
    EXPECT_TRUE(directory_.log.empty());
}

TEST_F(Installing, TheFirstFreeIdServesAsBoth) {
    // 300 is taken as a user and 301 as a group, so 302 is the first number free as both. log[0]
    // is the app's group, so the hidden user's group is log[1].
    directory_.uids.insert(300);
    directory_.gids.insert(301);
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(directory_.log[1], "group 302");
    EXPECT_EQ(stat_of(paths_.state).uid, 302u);
}

TEST_F(Installing, AGroupLeftWithoutItsUserIsTakenUp) {
    directory_.uids.insert(300);
    directory_.gids.insert({301, 303});
    // The leftover group's id counts as taken in gids and is used all the same, because the group
    // is the hidden user's own. 302 is free and lower, so getting 303 shows that the existing
    // group decides. No "group 303" is logged since it isn't made again.
    directory_.group = 303;
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(directory_.log, (std::vector<std::string>{"group _relvo-app", "user 303 " + paths_.state.string()}));
    EXPECT_EQ(stat_of(paths_.state).uid, 303u);
}

TEST_F(Installing, AStagedCopyThatIsNotTheListedOneIsRefused) {
    ASSERT_TRUE(install().has_value());
    // The source must differ from what is installed; a copy that is already right isn't staged
    // again.
    write(helpers() / "relvo-helper", "helper v2");
    // Turns the staged "helper v2" into "helper v2!", which no longer has the hash listed for the
    // source.
    staged_ = [](const fs::path& p) {
        if (p.filename() == "relvo-helper") std::ofstream(p, std::ios::app) << "!";
    };
    expect_failure(install(), Reason::DamagedApp,
                   (paths_.staging() / "relvo-helper").string() + " isn't signed as expected");
    // The refused copy is removed from staging, and the program installed earlier stays in place.
    EXPECT_FALSE(fs::exists(paths_.staging() / "relvo-helper"));
    EXPECT_EQ(read_file(paths_.install / "relvo-helper"), "helper v1");
}

TEST_F(Installing, AGroupWritableDestinationIsReinstalled) {
    ASSERT_TRUE(install().has_value());
    // The content stays right and only the mode is wrong, which is enough to have the file put
    // back at 0755 and the service restarted.
    ASSERT_EQ(::chmod((paths_.bin() / "op").c_str(), 0775), 0);
    jobs_.log.clear();
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(stat_of(paths_.bin() / "op").mode, 0755u);
    EXPECT_EQ(jobs_.log, (std::vector<std::string>{"bootout", "bootstrap"}));
}

// What a process of the owner's uid gets in the key folder: `egid` is its
// effective group (a setgid program of the app's runs with the app's).
// Each step's errno, 0 for success, in the order tried.
std::vector<int> key_folder_steps(const fs::path& folder, std::uint32_t uid, std::uint32_t egid) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: supplementary groups and group ids can be changed only while the
        // process is still root. Clearing the groups keeps root's own from opening the folder. The
        // real gid is the owner's and the effective and saved ones are `egid`, as after starting a
        // setgid program.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, egid, egid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        std::vector<int> got;
        // errno must be read straight after the call it belongs to, so each result is recorded
        // before anything else runs.
        const auto step = [&](bool ok) { got.push_back(ok ? 0 : errno); };
        DIR* d = ::opendir(folder.c_str());
        step(d != nullptr);
        if (d != nullptr) ::closedir(d);
        const int kept = ::open((folder / "kept").c_str(), O_RDONLY | O_CLOEXEC);
        step(kept >= 0);
        if (kept >= 0) ::close(kept);
        // The tests make this user the owner of "kept", so once the folder can be entered the
        // chmod succeeds.
        step(::chmod((folder / "kept").c_str(), 0666) == 0);
        const int made = ::open((folder / "new.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        step(made >= 0);
        if (made >= 0) ::close(made);
        step(::rename((folder / "new.tmp").c_str(), (folder / "new").c_str()) == 0);
        // Removes what the steps before it made, so the folder is as it was and the O_EXCL open
        // works again in another call.
        step(::unlink((folder / "new").c_str()) == 0);
        // Changing a folder's mode takes its owner, not access to its contents, so this step fails
        // with EPERM in each case.
        step(::chmod(folder.c_str(), 0777) == 0);
        (void)!::write(fds[1], got.data(), got.size() * sizeof(int));
        ::_exit(0);
    }
    ::close(fds[1]);
    // One slot for each of the seven steps. A slot still at -1 means that the child never reported
    // that step.
    std::vector<int> got(7, -1);
    EXPECT_EQ(::read(fds[0], got.data(), got.size() * sizeof(int)), static_cast<ssize_t>(got.size() * sizeof(int)));
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return got;
}

TEST_F(Installing, OnlyTheAppsGroupEntersTheKeyFolder) {
    constexpr std::uint32_t kOwner = 4'000'123;  // a uid no user has
    ASSERT_TRUE(install(kOwner).has_value());
    const auto folder = paths_.key_folder(kOwner);
    write(folder / "kept", "a key", 0660);
    // The file belongs to the owner's uid, so when the owner is refused it can only be the folder
    // that keeps it out.
    ASSERT_EQ(::chown((folder / "kept").c_str(), kOwner, FakeDirectory::kAppGid), 0);

    // Any other program of the owner's: it can't even look in, and the
    // folder is root's.
    const std::vector<int> kShut{EACCES, EACCES, EACCES, EACCES, EACCES, EACCES, EPERM};
    // With the owner's own group the folder's 0770 gives no access, so the six steps that look or
    // go inside fail with EACCES. The last acts on the folder itself and fails with EPERM.
    EXPECT_EQ(key_folder_steps(folder, kOwner, kOwner), kShut);
    EXPECT_EQ(stat_of(folder / "kept").mode, 0660u);
    // The app: it keeps its files there, but can't open the folder up.
    EXPECT_EQ(key_folder_steps(folder, kOwner, FakeDirectory::kAppGid), (std::vector<int>{0, 0, 0, 0, 0, 0, EPERM}));
    EXPECT_EQ(stat_of(folder).mode, 0770u);
    // The helper's hidden user is not in the group either.
    EXPECT_EQ(key_folder_steps(folder, 300, 300), kShut);
}

TEST_F(Installing, WhenTheHelperDoesNotComeUp) {
    jobs_.bootstrap_error = "/usr/bin/systemctl failed: Unit relvo-helper.service has a bad setting.";
    const auto failed_start = install();
    ASSERT_TRUE(failed_start.has_value());
    // Skips the 64 digits of the token and its newline. A service that doesn't start doesn't undo
    // the install; it only adds this second line.
    EXPECT_EQ(report(failed_start).out.substr(65),
              "helper-not-running systemctl enable: /usr/bin/systemctl failed: Unit relvo-helper.service has a bad "
              "setting.\n");

    // Sockets that come after a few polls are waited for.
    jobs_ = FakeJobs{};
    jobs_.paths = paths_;
    jobs_.appear_at = 4;
    const auto late = install();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->not_running, std::nullopt);
    // The sockets appear during the fourth poll and that same poll reports them, so there is no
    // fifth.
    EXPECT_EQ(jobs_.polls, 4);

    // Sockets that never come.
    for (const auto& s : paths_.sockets) fs::remove(s.path);
    jobs_ = FakeJobs{};
    jobs_.paths = paths_;
    // The service counts as loaded, so this also shows that the sockets are waited for when no
    // start was needed.
    jobs_.running = true;
    jobs_.appear_at = 0;
    const auto never = install();
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(never->not_running, "the helper's sockets didn't appear in 10 seconds");
    // Shows that the installer kept on polling for its whole wait and didn't give up after a few
    // tries.
    EXPECT_GT(jobs_.polls, 10);
}

}  // namespace
}  // namespace relvo_mac::install
