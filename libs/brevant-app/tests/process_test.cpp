/*
 * Checks what the process module lets into the app and its children: environment entries, the Qt
 * platform, a person's files, descriptors, signal state and the app's group. The filter and
 * platform tests compare plain return values, while the later ones ask the kernel by making real
 * files, spawning real programs or switching user. For the spawning tests, run() starts a program
 * on a pipe, read_all() drains it and the child's exit status and output come back in a Seen. The
 * last test builds a folder as root, acts in it as the person and then compares its contents with
 * a listing taken beforehand.
 */
#include "brevant_app/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brevant_app/panel/platform.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "brevant_app/setup/op_accounts.hpp"
#include "root_scratch.hpp"
#include "setup_as_person.hpp"

namespace brevant_app::process {
namespace {

TEST(Process, ScrubDropsWhatCouldSteerTheToolkits) {
    const std::vector<std::string> environment = {
        "LD_PRELOAD=/tmp/evil.so", "QT_PLUGIN_PATH=/tmp", "QT_QPA_PLATFORMTHEME=gtk3",
        "QT_QPA_PLATFORM=xcb:foo", "GTK_MODULES=evil", "GIO_EXTRA_MODULES=/tmp", "GDK_BACKEND=x11",
        "QT_QPA_PLATFORM=offscreen", "HOME=/home/pat", "DISPLAY=:0",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XDG_CONFIG_HOME=/home/pat/.config",
    };
    // The value counts as well as the name: QT_QPA_PLATFORM=xcb:foo goes while
    // QT_QPA_PLATFORM=offscreen stays. What survives keeps its input order.
    EXPECT_EQ(scrub(environment),
              (std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=/home/pat", "DISPLAY=:0",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                        "XDG_CONFIG_HOME=/home/pat/.config"}));
    for (const std::string platform : {"xcb", "wayland", "offscreen"}) {
        const std::vector<std::string> one = {"QT_QPA_PLATFORM=" + platform};
        EXPECT_EQ(scrub(one), one);
    }
    // An empty value, a trailing space and an entry without an equals sign all fail the exact
    // match, so the whole entry is dropped rather than repaired.
    for (const std::string odd : {"QT_QPA_PLATFORM=", "QT_QPA_PLATFORM=xcb ", "QT_QPA_PLATFORM"}) {
        const std::vector<std::string> one = {odd};
        EXPECT_TRUE(scrub(one).empty()) << odd;
    }
}

TEST(Process, TheAppRunsOnlyWithWhatItLetsThrough) {
    const std::vector<std::string> environment = {
        "DISPLAY=:0", "LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_ALL=de_DE.UTF-8", "LC_TIME=C",
        "XDG_SESSION_ID=4", "XDG_SESSION_TYPE=x11", "HOME=/home/pat", "XAUTHORITY=/home/pat/.Xauthority",
        "XDG_RUNTIME_DIR=/run/user/1000", "XDG_CONFIG_HOME=/home/pat/.config", "XDG_CACHE_HOME=/var/lib/brevant/1000",
        "XENVIRONMENT=/var/lib/brevant/1000/x", "XCURSOR_PATH=/tmp", "AT_SPI_BUS_ADDRESS=unix:path=/tmp/bus",
        "FONTCONFIG_FILE=/tmp/fonts.conf", "QT_QPA_PLATFORM=offscreen", "LOCPATH=/tmp", "TZ=:/tmp/zone",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "PATH=/usr/bin", "DISPLAYS=:1", "=x", "LANG",
    };
    // Names must match in full: XDG_SESSION_ID passes but XDG_RUNTIME_DIR doesn't, and DISPLAYS=:1
    // isn't taken for DISPLAY. This list is stricter than scrub(), which keeps HOME and
    // QT_QPA_PLATFORM=offscreen. The entries "=x" and "LANG" cover an empty name and a missing
    // equals sign.
    EXPECT_EQ(let_through(environment),
              (std::vector<std::string>{"DISPLAY=:0", "LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_ALL=de_DE.UTF-8",
                                        "LC_TIME=C", "XDG_SESSION_ID=4", "XDG_SESSION_TYPE=x11"}));
}

TEST(Process, TheInstalledAppTakesOnlyADesktopsPlatform) {
    struct Case {
        // nullopt stands for no request at all, as opposed to an empty one; the first two rows
        // expect the same answer for both.
        std::optional<std::string_view> asked;
        std::string installed, elsewhere;
    };
    const std::string refused = "refused";
    for (const Case& c : std::vector<Case>{{std::nullopt, "xcb", ""},
                                           {"", "xcb", ""},
                                           {"xcb", "xcb", "xcb"},
                                           {"wayland", "xcb", "wayland"},
                                           {"offscreen", refused, "offscreen"},
                                           {"minimal", refused, ""},
                                           {"xcb:foo", refused, ""}}) {
        SCOPED_TRACE(std::string(c.asked.value_or("(none)")));
        const auto installed = qt_platform(c.asked, true);
        // Folds the outcome into one string to compare: the platform, the word "refused" for
        // kDesktopOnly, or the text of a different error, which then shows up in the failure
        // message.
        EXPECT_EQ(installed ? *installed : installed.error() == kDesktopOnly ? refused : installed.error(),
                  c.installed);
        EXPECT_EQ(qt_platform(c.asked, false), c.elsewhere);
    }
}

TEST(Process, APersonsFileIsReadOnlyWhenItIsAFileOfItsSize) {
    relvo_mac::test::Folder scratch;
    const std::string file = scratch / "settings.json";
    // The temporary stream is destroyed at the end of this statement, which flushes the text to
    // disk before the read below.
    std::ofstream(file) << "{\"strictFingers\":true}";
    const auto read = read_person_file(file, 64);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), "{\"strictFingers\":true}");
    // The text is 22 bytes long, so a limit of 64 takes it and a limit of 20 is an error, not a
    // shortened read.
    EXPECT_EQ(read_person_file(file, 20).error(), PersonFile::too_large);
    EXPECT_EQ(read_person_file(scratch / "none", 64).error(), PersonFile::missing);

    // A FIFO nobody writes would hold the app up; a link could lead it
    // elsewhere; a device never ends.
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = scratch / "link";
    std::filesystem::create_symlink(file, link);
    const std::string device = scratch / "device";
    std::filesystem::create_symlink("/dev/zero", device);
    // The "device" path is itself a link, so /dev/zero is also listed directly to test the device
    // without one. The scratch folder stands for a path that opens but isn't a regular file.
    for (const auto& path : {fifo, link, device, std::string("/dev/zero"), scratch.path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read_person_file(path, 64).error(), PersonFile::refused);
    }
    // The settings in a FIFO: the default, at once.
    EXPECT_FALSE(panel::FileSettings(fifo).strict_fingers());
    // The same setting read from a regular file is true, so the false above comes from the FIFO
    // and not from the parsing.
    EXPECT_TRUE(panel::FileSettings(file).strict_fingers());
}

TEST(Process, NoRootAtAll) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: the refusal of root";
    char name[] = "/usr/local/lib/brevant/brevant";
    char* argv[] = {name, nullptr};
    // The call runs in a child process of the test, because prepare() is expected to end its
    // process. Both the exit code and the complete error output must match.
    EXPECT_EXIT(prepare(1, argv), testing::ExitedWithCode(1), "^brevant: Brevant doesn't run as root.\n$");
}

// Reads until end of file, which a pipe reports only once no write end is open; a caller must
// close its own copy first or this waits forever.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// What a spawned program sees of its own process.
struct Seen {
    // Stays -1 if the spawn failed or a signal ended the program, a value no exit status from 0 to
    // 255 can be mistaken for.
    int status = -1;
    std::string out;
};

Seen run(const std::string& path, const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The position in this array is the descriptor number in the child: 0 is /dev/null, and 1 and
    // 2 share the pipe, so error output lands in Seen::out too.
    const int fds[] = {null, p[1], p[1]};
    const auto pid = spawn(path, args, fds);
    ::close(p[1]);
    ::close(null);
    EXPECT_TRUE(pid) << pid.error().to_string();
    Seen seen;
    // Drained before the wait: a child that filled the pipe would block in its write and never
    // exit if this waited first.
    seen.out = read_all(p[0]);
    ::close(p[0]);
    int status = 0;
    if (pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status)) seen.status = WEXITSTATUS(status);
    return seen;
}

TEST(Process, ChildrenGetOnlyTheGivenDescriptorsAndTheirSignalsBack) {
    // An inheritable descriptor of ours, and signals blocked the way the
    // app blocks them for its signalfd.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);

    // ls opens the folder it lists, as the lowest free descriptor.
    const auto fds = run("/bin/ls", {"/proc/self/fd"});
    EXPECT_EQ(fds.status, 0);
    // Had the stray descriptor been inherited as 3, the folder would have opened as 4 and the list
    // would have a fifth line.
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
    // Of the standard signals (the C library keeps two real-time ones for
    // itself), none is blocked or ignored.
    const auto status = run("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    // Each line is "SigBlk:" or "SigIgn:" with a tab (8), 16 hex digits and a newline, 25
    // characters in all. The size is asserted first because the offsets below rely on it.
    ASSERT_EQ(status.out.size(), 2 * (8 + 16 + 1)) << status.out;
    // Signal n is bit n-1, so the mask keeps signals 1 to 31. Inherited blocks on SIGINT (2) and
    // SIGTERM (15) would show as 0x4002.
    EXPECT_EQ(std::stoull(status.out.substr(8, 16), nullptr, 16) & 0x7fffffff, 0u) << status.out;
    EXPECT_EQ(std::stoull(status.out.substr(25 + 8, 16), nullptr, 16) & 0x7fffffff, 0u) << status.out;

    // Later tests on this thread would otherwise run with SIGTERM and SIGINT still blocked.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    ::close(stray);
}

TEST(Process, SpawnReportsAProgramThatIsNotThere) {
    const auto pid = spawn("/nonexistent/brevant-reader", {}, {});
    ASSERT_FALSE(pid);
    // A failed exec comes back as the spawn's own error, not as a child that exits with some
    // status.
    EXPECT_EQ(pid.error().os_code(), ENOENT);
}


// With the error code, a folder that can't be opened gives an empty set instead of an exception. A
// set makes comparisons independent of directory order.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Whoever starts the installed app chooses its environment: pointed into
// the owner's key folder, which only the app's group enters, the app
// writes nothing there and reads none of op's configuration from it. Only
// a thread holding AppGroup reaches the folder, and only while it holds it:
// no other thread, one started meanwhile included, gets in with it.
TEST(FilesAsPerson, OnlyAppGroupReachesTheKeyFolderOnItsOwnThread) {
    SKIP_UNLESS_ROOT();
    relvo_mac::test::Folder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string keys = scratch / "keys";
    ASSERT_EQ(::mkdir(keys.c_str(), 0770), 0);
    ASSERT_EQ(::chown(keys.c_str(), 0, setup::test::kAppGid), 0);
    // The umask trims the mode given to mkdir (022 would leave 0750), so the group's write
    // permission is set again explicitly.
    ASSERT_EQ(::chmod(keys.c_str(), 0770), 0);
    // op's configuration where $XDG_CONFIG_HOME/op points, readable by all
    // but in the folder the person can't enter.
    ASSERT_EQ(::mkdir((keys + "/op").c_str(), 0755), 0);
    // A valid account, so that an empty load() below means the file wasn't reached, not that it
    // held nothing.
    std::ofstream(keys + "/op/config")
        << R"({"accounts":[{"shorthand":"a","url":"a.1password.com","email":"a@example.com",)"
        << R"("accountKey":"A3-AAAAAA-AAAAAA-AAAAA-AAAAA-AAAAA-AAAAA"}]})";
    ::chmod((keys + "/op/config").c_str(), 0644);
    const auto before = names_in(keys);

    EXPECT_TRUE(setup::test::as_person_with_app_group([&] {
        ::setenv("XDG_CONFIG_HOME", keys.c_str(), 1);
        ::setenv("HOME", "/nonexistent", 1);
        ::unsetenv("OP_CONFIG_DIR");
        panel::FileSettings settings(panel::FileSettings::default_file());
        settings.set_strict_fingers(true);
        setup::SystemLoginItems::Places places;
        places.app = "/usr/local/lib/brevant/brevant";
        setup::SystemLoginItems(places).register_app();
        // Strict fingers was just set to true; reading false shows that the setting wasn't stored.
        const bool nothing_read = setup::OPAccounts::load().empty() && !settings.strict_fingers();
        const std::string own = keys + "/.own";
        // Creating a file with O_EXCL needs both entry to the folder and write permission in it.
        // The file is removed again so that the next call can create it and the final listing is
        // unchanged.
        const auto enters = [&] {
            const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd >= 0 && ::close(fd) == 0 && ::unlink(own.c_str()) == 0;
        };
        // A thread that runs while this one holds the group.
        std::promise<void> raised;
        // Starts as true, the failing value, so a check that never ran can't pass for a refusal.
        bool other_thread_enters = true;
        std::thread other([&, go = raised.get_future()]() mutable {
            go.wait();
            other_thread_enters = enters();
        });
        bool raised_enters = false;
        {
            const AppGroup app;
            raised_enters = app.held() && enters();
            raised.set_value();
            // Joined inside the scope, so the other thread makes its attempt while the group is
            // still held here.
            other.join();
        }
        bool started_after_enters = true;
        // A new thread inherits its creator's credentials, so a group left behind after the scope
        // would show here. The final enters() asks the same of this thread itself.
        std::thread([&] { started_after_enters = enters(); }).join();
        return nothing_read && raised_enters && !other_thread_enters && !started_after_enters && !enters();
    }));
    EXPECT_EQ(names_in(keys), before);
    EXPECT_EQ(names_in(keys + "/op"), std::set<std::string>{"config"});
}

}  // namespace
}  // namespace brevant_app::process
