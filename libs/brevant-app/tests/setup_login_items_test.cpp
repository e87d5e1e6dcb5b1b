// The helper's service status, the app's autostart entry, and the wait
// until the helper's setup socket appears.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "brevant_app/loop/fake_loop.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "processes.hpp"
#include "root_scratch.hpp"
#include "setup_as_person.hpp"

namespace brevant_app::setup {
namespace {

using namespace std::chrono_literals;
using relvo_mac::test::read_file;

// Login Items whose status follows the fake loop's clock.
struct TimedLoginItems final : LoginItems {
    // Held by reference, so the loop must outlive these Login Items. Each status question is
    // answered from the loop's time at that moment, which lets a test change the answer as time
    // goes by.
    loop::FakeLoop& loop;
    std::function<int(std::chrono::milliseconds)> status;
    TimedLoginItems(loop::FakeLoop& l, std::function<int(std::chrono::milliseconds)> s) : loop(l), status(std::move(s)) {}
    int helper_status() override { return status(loop.now()); }
    void register_app() override {}
};

// A null `failure` with `ended` true is a success. With `ended` false it only means that the
// callback never came, so tests look at `ended` first.
struct Waited {
    bool ended = false;
    std::optional<SetupFlow::Failed> failure;
    std::chrono::milliseconds at{};
};

// Runs a wait for a token minted at 0 until it ends or 700 s have passed.
Waited wait(std::function<int(std::chrono::milliseconds)> status,
            std::optional<std::chrono::milliseconds> socket_at = std::nullopt,
            std::function<bool()> still_waiting = [] { return true; }) {
    // The callbacks refer to these locals. That works because rounds run inside advance(), and a
    // finished wait must leave no timer behind.
    loop::FakeLoop loop;
    TimedLoginItems items(loop, std::move(status));
    Waited waited;
    wait_for_background({loop, items, [&] { return loop.now().count(); },
                         [&] { return socket_at && loop.now() >= *socket_at; }, std::move(still_waiting)},
                        0, [&](std::optional<SetupFlow::Failed> failure) {
                            EXPECT_FALSE(waited.ended) << "ended twice";
                            waited = {true, std::move(failure), loop.now()};
                        });
    // Steps of one second on the fake clock, up to 700 s and so past the 570 s limit. The timer
    // count afterwards shows that a wait that ended, or was dropped, has stopped scheduling
    // rounds.
    for (int i = 0; i < 700 && !waited.ended; ++i) loop.advance(1s);
    EXPECT_EQ(loop.timers(), 0u) << "a round is still due";
    return waited;
}

TEST(BackgroundWait, SocketAppearsWhileApprovalIsAwaited) {
    // The status never changes to enabled, so the socket alone ends the wait. Rounds come a second
    // apart, which leaves up to one second between its appearance and the callback.
    const auto waited = wait([](auto) { return kServiceRequiresApproval; }, 300s);
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.failure, std::nullopt);
    EXPECT_GE(waited.at, 300s);
    EXPECT_LE(waited.at, 301s);
}

TEST(BackgroundWait, ExpiresAfter570Seconds) {
    const auto waited = wait([](auto) { return kServiceRequiresApproval; });
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.failure, (SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::expired), 1}));
    // The limit must be passed, not just reached: at 570 s the wait goes on, and the round at 571
    // s ends it.
    EXPECT_EQ(waited.at, 571s);
}

// Allowed once at 10 s, then waiting again: the 20 seconds still count
// from the first sighting.
TEST(BackgroundWait, AllowedButNeverStarted) {
    // Enabled is seen at exactly 10 s and in no other round. 10 + 20 = 30 isn't past the limit
    // yet, so the failure comes at 31 s. If the later status cleared the first sighting, the wait
    // would run on to 571 s.
    const auto waited = wait([](auto now) { return now == 10s ? kServiceEnabled : kServiceRequiresApproval; });
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.failure,
              (SetupFlow::Failed{SetupFailure::of(SetupFailure::Kind::helperDidntStart,
                                                  "Allowed in Login Items, but the helper still hasn't started."),
                                 1}));
    EXPECT_EQ(waited.at, 31s);
}

TEST(BackgroundWait, StopsOnceTheFlowMovedOn) {
    int asked = 0;
    const auto waited = wait(
        [&](auto) {
            ++asked;
            return kServiceRequiresApproval;
        },
        std::nullopt, [&] { return asked < 5; });
    // The fifth question makes `still_waiting` false. The next round then stops before asking
    // again and without calling back, since a late result would land in a flow that has moved on.
    EXPECT_FALSE(waited.ended);
    EXPECT_EQ(asked, 5);
}

// A systemctl of the test's: it logs its arguments and says what it's told.
struct FakeSystemd {
    relvo_mac::test::Folder scratch;
    SystemLoginItems::Places places;
    // Builds the three things a status needs: a systemctl, the folder that stands for a running
    // systemd, and the unit file. Tests then take one away at a time. Each call to the script adds
    // one line to "calls".
    FakeSystemd(std::string_view answer, int status) {
        places.systemctl = scratch / "systemctl";
        std::ofstream(places.systemctl) << "#!/bin/sh\necho \"$@\" >> " << (scratch / "calls") << "\necho " << answer
                                        << "\nexit " << status << "\n";
        ::chmod(places.systemctl.c_str(), 0755);
        places.systemd_running = scratch / "systemd";
        std::filesystem::create_directory(places.systemd_running);
        places.units = scratch / "units";
        std::filesystem::create_directory(places.units);
        std::ofstream(places.units / "relvo-helper.service") << "[Service]\n";
    }
};

TEST(LoginItems, HelperStatus) {
    {
        FakeSystemd systemd("enabled", 0);
        EXPECT_EQ(SystemLoginItems(systemd.places).helper_status(), kServiceEnabled);
        EXPECT_EQ(read_file(systemd.scratch / "calls"), "is-enabled relvo-helper.service\n");
    }
    {
        // The word comes with exit status 1 here, so a non-zero status must still count as an
        // answer and not as a failed call.
        FakeSystemd systemd("disabled", 1);
        EXPECT_EQ(SystemLoginItems(systemd.places).helper_status(), kServiceNotEnabled);
    }
    {
        // Without the unit, a word of systemctl's doesn't count.
        FakeSystemd systemd("enabled", 0);
        std::filesystem::remove(systemd.places.units / "relvo-helper.service");
        EXPECT_EQ(SystemLoginItems(systemd.places).helper_status(), kServiceNotFound);
    }
    {
        FakeSystemd systemd("enabled", 0);
        std::filesystem::remove(systemd.places.systemd_running);
        EXPECT_EQ(SystemLoginItems(systemd.places).helper_status(), kServiceNotFound);
        // The folder is put back before systemctl is removed, so each check has just one thing
        // missing.
        std::filesystem::create_directory(systemd.places.systemd_running);
        std::filesystem::remove(systemd.places.systemctl);
        EXPECT_EQ(SystemLoginItems(systemd.places).helper_status(), kServiceNotFound);
    }
    // This machine, as it is.
    if (!std::filesystem::is_directory("/run/systemd/system")) {
        EXPECT_EQ(SystemLoginItems().helper_status(), kServiceNotFound);
    }

    EXPECT_EQ(setup_socket(), "/var/run/relvo-setup.sock");
    SystemLoginItems items;
    EXPECT_FALSE(items.open_settings());
    EXPECT_EQ(LoginItems::start_command(), "systemctl enable --now relvo-helper.service");
}

TEST(LoginItems, AutostartEntry) {
    relvo_mac::test::Folder scratch;
    SystemLoginItems::Places places;
    places.autostart = scratch / "autostart";
    places.app = "/usr/local/lib/brevant/brevant";
    // The autostart folder doesn't exist yet, so register_app has to create it as well as the
    // entry.
    SystemLoginItems(places).register_app();
    const auto file = *places.autostart / "brevant.desktop";
    EXPECT_EQ(read_file(file),
              "[Desktop Entry]\nType=Application\nName=Brevant\nExec=\"/usr/local/lib/brevant/brevant\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No brevant.new may be left beside the finished entry.
    EXPECT_FALSE(std::filesystem::exists(*places.autostart / "brevant.new"));

    // What the launcher would read as quoting or a field code is escaped;
    // a line break can't be written at all.
    EXPECT_EQ(autostart_entry(R"(/a "b"/$c/`d`/e\f/100%)"),
              "[Desktop Entry]\nType=Application\nName=Brevant\nExec=\"/a \\\\\"b\\\\\"/\\\\$c/\\\\`d\\\\`/e\\\\\\\\f/100%%\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Written as it is, this path would add a second Exec line to the file, so there is no entry
    // at all.
    EXPECT_EQ(autostart_entry("/a\nExec=/bin/evil"), std::nullopt);

    // Where it can't be written, nothing happens.
    places.autostart = std::filesystem::path(scratch / "autostart") / "brevant.desktop" / "below";
    SystemLoginItems(places).register_app();
}

// Nor does the app write into a folder only its group may change, however
// its environment points it there.
TEST(LoginItems, WritesOnlyWhereThePersonCould) {
    SKIP_UNLESS_ROOT();
    relvo_mac::test::Folder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const std::string group_only = scratch / "keys";
    ASSERT_EQ(::mkdir(group_only.c_str(), 0770), 0);
    ASSERT_EQ(::chown(group_only.c_str(), 0, test::kAppGid), 0);
    // mkdir's mode is cut by the umask, so chmod sets it exactly. With 0770 and the app's group,
    // the system itself would let a member of the group write here, and the refusal has to come
    // from register_app.
    ASSERT_EQ(::chmod(group_only.c_str(), 0770), 0);
    const std::string own = scratch / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), test::kNobody, test::kNobody), 0);
    // The folder itself, and one that would first have to be created inside it.
    for (const auto& folder : {std::filesystem::path(group_only), std::filesystem::path(group_only) / "autostart"}) {
        SystemLoginItems::Places places;
        places.autostart = folder;
        places.app = "/usr/local/lib/brevant/brevant";
        // The callback returns true whatever register_app did, so the result lies in the file
        // checks below.
        EXPECT_TRUE(test::as_person_with_app_group([&] {
            SystemLoginItems(places).register_app();
            return true;
        }));
        EXPECT_FALSE(std::filesystem::exists(folder / "brevant.desktop")) << folder;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(group_only) / "autostart")) << folder;
    }
    // The counterpart: the same call in a folder the person owns does write, creating "autostart"
    // on the way. Without it, the checks above would also pass if register_app never wrote
    // anything as this user.
    SystemLoginItems::Places places;
    places.autostart = std::filesystem::path(own) / "autostart";
    places.app = "/usr/local/lib/brevant/brevant";
    EXPECT_TRUE(test::as_person_with_app_group([&] {
        SystemLoginItems(places).register_app();
        return true;
    }));
    EXPECT_TRUE(std::filesystem::exists(*places.autostart / "brevant.desktop"));
}

}  // namespace
}  // namespace brevant_app::setup
