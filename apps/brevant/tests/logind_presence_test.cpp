// The person's display session as logind tells it, for presence and for the
// display the app starts on, against a logind of the test's own on a
// private bus: its own dbus-daemon, ended by its pid.
#include "platform/logind_presence.hpp"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_logind.hpp"
#include "flooding_bus.hpp"
#include "private_bus.hpp"
#include "stalling_bus.hpp"
#include "loop/qt_loop.hpp"
#include "platform/logind.hpp"

namespace brevant {
namespace {

// What the app says when logind can't be asked: what it needs, too.
const std::string kCantAsk =
    "Brevant can't ask the system which display is yours, so it doesn't start here: it needs systemd-logind "
    "and a graphical session you logged in to (through a display manager such as GDM or LightDM).";

using namespace std::chrono_literals;
using fake_logind::Logind;
using Stall = fake_logind::StallingBus::Stall;

const QString kDisplay = Logind::session_path(QStringLiteral("2"));
const QString kSsh = Logind::session_path(QStringLiteral("5"));
const QString kOther = Logind::session_path(QStringLiteral("7"));

fake_logind::Session graphical(const char* id) {
    fake_logind::Session s;
    s.id = QString::fromLatin1(id);
    s.display = QStringLiteral(":5");
    return s;
}

fake_logind::Session ssh() {
    fake_logind::Session s;
    s.id = QStringLiteral("5");
    s.type = QStringLiteral("tty");
    s.remote = true;
    return s;
}

// The system bus of these tests: a socket of their own, named before
// anything in the process reads where the system bus is (libdbus reads it
// once). Each test's bus listens there while the test runs.
const std::filesystem::path& system_bus_folder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("brevant-logind-test." + std::to_string(::getpid()));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (path / "system_bus").string()).c_str(), 1);
        return path;
    }();
    return folder;
}
[[maybe_unused]] const bool system_bus_named = !system_bus_folder().empty();

class LogindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(system_bus_folder());
        address_ = QString::fromStdString("unix:path=" + (system_bus_folder() / "system_bus").string());
    }
    void TearDown() override {
        if (fake_) {
            QDBusConnection::disconnectFromBus(fake_name_);
            thread_.quit();
            thread_.wait();
            delete fake_;
        }
        stalling_.reset();
        bus_.reset();
        screen_bus_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(system_bus_folder(), ignored);
    }

    // The bus comes, where the system bus is; with
    // `per_user` connections at most for each user.
    void start_bus(std::optional<int> per_user = std::nullopt) {
        bus_.emplace(system_bus_folder() / "system_bus", per_user);
        ASSERT_TRUE(bus_->up());
    }

    // A bus that stalls, where the system bus is, with a bus of its own
    // behind it unless it is silent.
    void start_stalling(Stall stall) {
        const auto behind = system_bus_folder() / "behind_bus";
        if (stall != Stall::silent) {
            bus_.emplace(behind);
            ASSERT_TRUE(bus_->up());
        }
        stalling_.emplace(system_bus_folder() / "system_bus", stall, behind);
        ASSERT_TRUE(stalling_->up());
    }

    // The bus with logind on it: the user has the display session kDisplay
    // (graphical, local, active, unlocked, on :5) unless the test changes
    // it; this process is in no session.
    Logind& start_logind(std::optional<int> per_user = std::nullopt) {
        start_bus(per_user);
        fake_name_ = QStringLiteral("logind-%1").arg(++buses_);
        auto connection = QDBusConnection::connectToBus(address_, fake_name_);
        fake_ = new Logind;
        fake_->sessions.emplace(kDisplay, graphical("2"));
        fake_->displays.emplace(::getuid(), kDisplay);
        EXPECT_TRUE(fake_->serve(connection));
        // Moved once registered, so that what the registration made moves
        // too: its calls are answered while the test's thread blocks.
        thread_.start();
        fake_->moveToThread(&thread_);
        return *fake_;
    }

    template <class Change>
    void set(Change change) {
        std::lock_guard lock(fake_->mutex);
        change(*fake_);
    }
    // The world as start_logind made it, then `change`d.
    void fresh(const std::function<void(Logind&)>& change) {
        set([&](Logind& l) {
            l.sessions.clear();
            l.pids.clear();
            l.displays.clear();
            l.sessions.emplace(kDisplay, graphical("2"));
            l.displays.emplace(::getuid(), kDisplay);
            change(l);
        });
    }
    int reads() {
        std::lock_guard lock(fake_->mutex);
        return fake_->reads;
    }

    // Turns Qt's loop until `done` or `limit` has passed.
    template <class Done>
    bool spin_until(Done done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    // Turns Qt's loop until the source has answered every look asked.
    bool settle(const LogindPresence& source) {
        return spin_until([&] { return !source.looking(); }, 5s);
    }
    // A look now: asked, answered, read (which asks again: answered too,
    // so that nothing is left under way). Two looks.
    bool look_now(brevant_app::presence::Presence& presence, const LogindPresence& source) {
        presence.check();
        EXPECT_TRUE(settle(source));
        const bool here = presence.check();
        EXPECT_TRUE(settle(source));
        return here;
    }

    QString address_, fake_name_;
    std::optional<fake_logind::PrivateBus> bus_;
    std::optional<fake_logind::StallingBus> stalling_;
    // A bus of the screen's own, as the desktop's session bus is.
    std::optional<fake_logind::PrivateBus> screen_bus_;
    Logind* fake_ = nullptr;
    QThread thread_;
    static inline int buses_ = 0;
};

// A started watcher, noting each change it reports.
struct Watcher {
    LogindPresence source;
    QtLoop loop;
    brevant_app::presence::Presence presence{loop, source};
    std::vector<bool> calls;
    Watcher() {
        presence.changed = [this](bool here) { calls.push_back(here); };
        presence.start();
    }
};

// Who is at the screen is decided by the person's display session alone,
// and whatever can't be seen counts as away.
TEST_F(LogindTest, OnlyAnOpenDisplaySessionIsHere) {
    auto& logind = start_logind();
    const auto me = static_cast<unsigned>(::getpid());
    struct Row {
        const char* name;
        std::function<void(Logind&)> world;
        bool here;
    };
    const Row rows[] = {
        {"the display session, open", [](Logind&) {}, true},
        {"in an ssh session while the display session is locked",
         [&](Logind& l) {
             l.sessions.emplace(kSsh, ssh());
             l.pids[me] = kSsh;
             l.sessions[kDisplay].locked = true;
         },
         false},
        {"in an ssh session while the display session is open",
         [&](Logind& l) {
             l.sessions.emplace(kSsh, ssh());
             l.pids[me] = kSsh;
         },
         true},
        {"a graphical session in the background", [](Logind& l) { l.sessions[kDisplay].active = false; }, false},
        {"no display session, in an ssh session",
         [&](Logind& l) {
             l.displays[::getuid()].clear();
             l.sessions.emplace(kSsh, ssh());
             l.pids[me] = kSsh;
         },
         false},
        {"no display session, in no session", [](Logind& l) { l.displays[::getuid()].clear(); }, false},
        {"no graphical session: logind's Display is the ssh session",
         [&](Logind& l) {
             l.sessions.emplace(kSsh, ssh());
             l.displays[::getuid()] = kSsh;
             l.pids[me] = kSsh;
         },
         false},
        {"no display session, in a local graphical session of its own",
         [&](Logind& l) {
             l.displays[::getuid()].clear();
             l.pids[me] = kDisplay;
         },
         true},
        {"no display session, in a graphical session of its own in the background",
         [&](Logind& l) {
             l.displays[::getuid()].clear();
             l.pids[me] = kDisplay;
             l.sessions[kDisplay].active = false;
         },
         false},
        {"a user logind doesn't know", [](Logind& l) { l.displays.clear(); }, false},
        {"a session that says nothing of a lock", [](Logind& l) { l.sessions[kDisplay].locked.reset(); }, false},
        {"a session that doesn't answer", [](Logind& l) { l.sessions[kDisplay].answers = false; }, false},
        {"idle for 61 s",
         [](Logind& l) {
             l.sessions[kDisplay].idle = true;
             l.sessions[kDisplay].idle_since_us = logind::monotonic_us() - 61'000'000;
         },
         false},
        {"idle for 30 s",
         [](Logind& l) {
             l.sessions[kDisplay].idle = true;
             l.sessions[kDisplay].idle_since_us = logind::monotonic_us() - 30'000'000;
         },
         true},
    };
    QtLoop loop;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh(row.world);
        LogindPresence source;
        brevant_app::presence::Presence presence(loop, source);
        // Nothing seen yet.
        EXPECT_FALSE(presence.here());
        ASSERT_TRUE(settle(source));
        EXPECT_EQ(presence.check(), row.here);
        // Once found, a look is one round trip.
        if (row.here) {
            ASSERT_TRUE(settle(source));
            const int before = reads();
            EXPECT_TRUE(look_now(presence, source));
            EXPECT_EQ(reads() - before, 2);
        }
    }
    (void)logind;
}

// A lock or a switch away from the display session is seen without
// waiting for the poll, and every look after it takes one round trip.
TEST_F(LogindTest, ALockOrASwitchIsSeenAtOnce) {
    auto& logind = start_logind();
    for (const char* property : {"LockedHint", "Active"}) {
        SCOPED_TRACE(property);
        set([](Logind& l) { l.sessions[kDisplay] = graphical("2"); });
        Watcher watcher;
        auto& [source, loop, presence, calls] = watcher;
        ASSERT_TRUE(spin_until([&] { return presence.here(); }, 4s));
        ASSERT_TRUE(settle(source));
        calls.clear();
        const bool locking = std::string_view(property) == "LockedHint";
        set([&](Logind& l) {
            if (locking)
                l.sessions[kDisplay].locked = true;
            else
                l.sessions[kDisplay].active = false;
        });
        // Another session's change is no news.
        logind.changed(kOther, {{QString::fromLatin1(property), QVariant(locking)}});
        logind.changed(kDisplay, {{QString::fromLatin1(property), QVariant(locking)}});
        // Well before the first poll.
        EXPECT_TRUE(spin_until([&] { return !calls.empty(); }, 4s));
        EXPECT_EQ(calls, std::vector<bool>{false});
        ASSERT_TRUE(settle(source));
        const int before = reads();
        EXPECT_FALSE(look_now(presence, source));
        EXPECT_EQ(reads() - before, 2);
    }
}

// The session watched ends: the person's display session is found again,
// a new one, or none, which is away.
TEST_F(LogindTest, ASessionThatGoesIsFoundAgain) {
    auto& logind = start_logind();
    Watcher watcher;
    auto& [source, loop, presence, calls] = watcher;
    ASSERT_TRUE(spin_until([&] { return presence.here(); }, 4s));
    ASSERT_TRUE(settle(source));
    calls.clear();
    EXPECT_EQ(source.session(), kDisplay);

    // Gone without a word (UnknownObject at the next look), and the person
    // logged in again: the new display session is watched.
    set([](Logind& l) {
        l.sessions.erase(kDisplay);
        l.sessions.emplace(kOther, graphical("7"));
        l.displays[::getuid()] = kOther;
    });
    EXPECT_TRUE(look_now(presence, source));
    EXPECT_EQ(source.session(), kOther);

    // Removed, with no display session after it: away at once.
    logind.removed(kOther);
    set([](Logind& l) { l.displays[::getuid()].clear(); });
    EXPECT_TRUE(spin_until([&] { return !calls.empty(); }, 4s));
    EXPECT_EQ(calls, std::vector<bool>{false});
    EXPECT_TRUE(source.session().isEmpty());
}

// No bus (none yet, or one refusing the user more connections): away, and
// here at the first look once the bus and logind come.
TEST_F(LogindTest, NoBusIsAwayUntilTheBusComes) {
    LogindPresence source;
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    EXPECT_FALSE(presence.here());
    EXPECT_FALSE(look_now(presence, source));
    start_logind();
    EXPECT_TRUE(look_now(presence, source));
    EXPECT_EQ(source.session(), kDisplay);
}

// A program of the person's holds every connection the system bus allows
// the user: away while it does, here at the first look after it lets one
// go.
TEST_F(LogindTest, ABusRefusingTheUserIsAway) {
    start_logind(2);
    ASSERT_TRUE(QDBusConnection::connectToBus(address_, QStringLiteral("holder")).isConnected());
    LogindPresence source;
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    EXPECT_FALSE(presence.here());
    EXPECT_FALSE(look_now(presence, source));
    QDBusConnection::disconnectFromBus(QStringLiteral("holder"));
    EXPECT_TRUE(spin_until([&] { return presence.check(); }, 4s));
}

// The longest the test's thread went without its 5 ms tick while `run`
// turned Qt's loop.
template <class Run>
std::chrono::steady_clock::duration longest_stall(Run run) {
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(5);
    run();
    const auto now = std::chrono::steady_clock::now();
    return std::max(longest, now - last);
}

// logind slow to answer, logind never answering, and system buses that
// stall at each step of a connection: silent, authenticating and never
// answering Hello, and answering every message 2 s late. The thread that
// draws goes on drawing, and on making its own calls on a bus of its own
// as the screen's thread does on the session bus, while the watcher looks
// every 100 ms; the person counts as away. A wait on the bus holds the
// thread 900 ms or more; the bound here is well below that and well above
// what a busy machine's scheduler may take from the test (the benchmark
// holds the 16 ms aim).
TEST_F(LogindTest, ABusOrLogindThatWaitsNeverHoldsTheScreen) {
    struct Row {
        const char* name;
        std::optional<Stall> stall;
        int delay_ms = 0;  // of every answer of logind's, on a bus that doesn't stall
    };
    const Row rows[] = {{"logind answering in 900 ms", std::nullopt, 900},
                        {"logind never answering", std::nullopt, 3'600'000},
                        {"a bus that accepts and stays silent", Stall::silent},
                        {"a bus that never answers Hello", Stall::hello},
                        {"a bus answering every message 2 s late", Stall::late}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stall) {
            start_stalling(*row.stall);
        } else {
            start_logind();
            set([&](Logind& l) { l.delay_ms = row.delay_ms; });
        }
        screen_bus_.emplace(system_bus_folder() / "screen_bus");
        ASSERT_TRUE(screen_bus_->up());
        auto screen = QDBusConnection::connectToBus(QString::fromStdString(screen_bus_->address), QStringLiteral("screen"));
        ASSERT_TRUE(screen.isConnected());
        std::vector<bool> seen;
        int answered = 0;
        // Made and let go outside the measure: its worker ends with the
        // look under way.
        auto watcher = std::make_unique<Watcher>();
        auto& [source, loop, presence, calls] = *watcher;
        const auto stall = longest_stall([&] {
            QTimer looks;
            QObject::connect(&looks, &QTimer::timeout, [&] {
                seen.push_back(presence.check());
                const auto id = screen.call(QDBusMessage::createMethodCall(
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
                answered += id.type() == QDBusMessage::ReplyMessage ? 1 : 0;
            });
            looks.start(100);
            spin_until([] { return false; }, 3s);
        });
        EXPECT_FALSE(presence.here());
        EXPECT_TRUE(calls.empty());
        watcher.reset();
        EXPECT_LT(stall, 300ms);
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(answered, static_cast<int>(seen.size()));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 0);
        QDBusConnection::disconnectFromBus(QStringLiteral("screen"));
        TearDown();
        fake_ = nullptr;
        SetUp();
    }
}

// A bus that took the connection and never finished it is given time:
// looks in the meantime don't connect again, and the bus is tried again
// once the back-off has passed.
TEST_F(LogindTest, ABusThatStalledIsTriedAgainOnlyAfterABackOff) {
    start_stalling(Stall::hello);
    LogindPresence source;
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    // Looks every 50 ms for less than the first back-off and the time the
    // first connection was given.
    const auto tried = [&](std::chrono::milliseconds limit) {
        spin_until(
            [&] {
                EXPECT_FALSE(presence.check());
                return false;
            },
            limit);
        return stalling_->connections();
    };
    EXPECT_EQ(tried(logind::Bus::kBackOffFirst), 1);
    EXPECT_TRUE(spin_until(
        [&] {
            presence.check();
            return stalling_->connections() >= 2;
        },
        4 * logind::Bus::kBackOffFirst));
}

// A bus that, once the source is connected, sends signal after signal
// without pause, faster than they can be read: the source reads them in
// turns and still hears the end it is asked for while the flood goes on;
// the person counts as away. A source that read until the bus ran dry
// would end only once the flood had (here after 15 s), and the bus would
// see its caller stay to the end.
TEST_F(LogindTest, ABusThatNeverStopsTalkingHoldsNoOneToIt) {
    fake_logind::FloodingBus flooding(system_bus_folder() / "system_bus", 15s);
    ASSERT_TRUE(flooding.up());
    auto watcher = std::make_unique<Watcher>();
    auto& [source, loop, presence, calls] = *watcher;
    // Flooded, and flooded on while the watcher looks on.
    ASSERT_TRUE(spin_until([&] { return flooding.sent() > 10'000; }, 10s));
    spin_until(
        [&] {
            EXPECT_FALSE(presence.check());
            return false;
        },
        500ms);
    watcher.reset();
    // The source's connection closed as it ended; the bus notices at its
    // next turn.
    EXPECT_TRUE(spin_until([&] { return flooding.left_mid_flood() > 0; }, 30s));
}

// A signal's callback runs inside sd-bus's C frames: what it throws ends
// in the callback as an error return, which sd-bus notes and goes on
// past. Nothing unwinds through its frames, which would leave sd-bus
// mid-message and throw out of Bus::process.
TEST_F(LogindTest, WhatAFollowedSignalThrowsStaysInItsCallback) {
    fake_logind::FloodingBus flooding(system_bus_folder() / "system_bus", 15s);
    ASSERT_TRUE(flooding.up());
    logind::Bus bus;
    ASSERT_TRUE(bus.connect(std::chrono::steady_clock::now() + 5s));
    int heard = 0;
    ASSERT_TRUE(bus.follow(nullptr, logind::kProperties, "PropertiesChanged", [&](sd_bus_message*) {
        ++heard;
        throw std::runtime_error("a follower that throws");
    }));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (heard < 3 && bus.fd() >= 0 && std::chrono::steady_clock::now() < until) {
        pollfd p{bus.fd(), bus.events(), 0};
        ::poll(&p, 1, std::max(0, std::min(bus.timeout_ms(), 100)));
        bus.process(std::chrono::steady_clock::now() + 100ms);
    }
    EXPECT_GE(heard, 3);
    EXPECT_GE(bus.fd(), 0);
}

// The app's start-up asks logind which display is the person's: a bus that
// stalls at any step of the connection can't say, and says so well before
// the 25 s a wait on its Hello would take (the benchmark holds the 600 ms
// aim).
TEST_F(LogindTest, AStalledBusCantSayWhichDisplayIsThePersons) {
    for (const auto stall : {Stall::silent, Stall::hello, Stall::late}) {
        SCOPED_TRACE(static_cast<int>(stall));
        start_stalling(stall);
        logind::Bus bus;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(logind::foreign_display(bus, ::getuid(), ":5"),
                  kCantAsk);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        TearDown();
        SetUp();
    }
}

// The display checks find an X server by its socket in /tmp/.X11-unix,
// the machine's own folder. A test that serves a display there runs in a
// process of its own whose /tmp is a tmpfs of its own, in a mount
// namespace of its own (and a user namespace mapping the test's uid and
// gid to themselves when it isn't root): nothing it makes there reaches
// the machine's /tmp.
//
// Called first in such a test (OWN_TMP_OR_RETURN): `inside` in that
// process, where the test goes on; `outside` in the test's own process,
// which has run the test again there (the same binary, filtered to the one
// test), waited for it and taken its result; `none` when the system gives
// no namespace.
constexpr const char* kOwnTmp = "BREVANT_TEST_OWN_TMP";

enum class OwnTmp { inside, outside, none };

OwnTmp own_tmp() {
    if (const char* ran = std::getenv(kOwnTmp)) {
        // Says the test ran, and closes the pipe before anything is started
        // that would hold it open.
        const int fd = std::atoi(ran);
        EXPECT_EQ(::write(fd, "ran", 3), 3);
        ::close(fd);
        ::unsetenv(kOwnTmp);
        return OwnTmp::inside;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    int ran[2];
    if (::pipe2(ran, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return OwnTmp::outside;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(kOwnTmp)) environment.emplace_back(*e);
    environment.push_back(std::string(kOwnTmp) + "=" + std::to_string(ran[1]));
    std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Written in the child, which may only make system calls: made here.
    const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
    // The child's exit status when it can't make its namespaces.
    constexpr int kNoNamespace = 120;
    const pid_t child = ::fork();
    if (child == 0) {
        const auto write_file = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return written;
        };
        if (::unshare(CLONE_NEWNS) != 0 &&
            (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
             !write_file("/proc/self/uid_map", uid_map) || !write_file("/proc/self/gid_map", gid_map)))
            ::_exit(kNoNamespace);
        // Private first, so that the tmpfs reaches no other namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            ::_exit(kNoNamespace);
        ::fcntl(ran[1], F_SETFD, 0);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ran[1]);
    std::string said;
    char buffer[8];
    for (ssize_t n; (n = ::read(ran[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(ran[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return OwnTmp::none;
    EXPECT_EQ(said, "ran");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test in its own /tmp failed (above)";
    return OwnTmp::outside;
}

#define OWN_TMP_OR_RETURN()                                                                     \
    do {                                                                                        \
        const auto where = own_tmp();                                                           \
        if (where == OwnTmp::none) GTEST_SKIP() << "the system gives the test no mount namespace"; \
        if (where == OwnTmp::outside) return;                                                  \
    } while (false)

// An X server's socket of the test's own at /tmp/.X11-unix/X<n>, served by
// this process; removed with it. Made only in a process with a /tmp of its
// own (OWN_TMP_OR_RETURN).
class XSocket {
public:
    XSocket() {
        ::mkdir("/tmp/.X11-unix", 01777);
        for (number_ = 2000; number_ < 2100; ++number_) {
            path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path_.c_str());
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0)
                return;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~XSocket() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool made() const { return fd_ >= 0; }
    std::string display() const { return ":" + std::to_string(number_); }

private:
    int number_ = 0;
    int fd_ = -1;
    std::string path_;
};

// The display the app starts on: the person's x11 display session's own,
// or, on a wayland desktop, one its X server serves from inside the
// session. Anything else, or anything logind can't say, isn't the
// person's, and says why.
TEST_F(LogindTest, OnlyTheDisplaySessionsDisplayIsThePersons) {
    OWN_TMP_OR_RETURN();
    const std::string unreachable = kCantAsk;
    const std::string none = "You have no desktop session open: Brevant starts only on the display you're logged in at.";
    const std::string wrong =
        "This display isn't your desktop's: Brevant starts only on the display you're logged in at.";
    {
        logind::Bus bus;
        EXPECT_EQ(logind::foreign_display(bus, ::getuid(), ":5"), unreachable);
    }
    start_logind();
    XSocket x;
    ASSERT_TRUE(x.made());
    const auto me = static_cast<unsigned>(::getpid());
    struct Row {
        const char* name;
        std::function<void(Logind&)> world;
        std::string display;
        std::optional<std::string> refused;
    };
    const std::vector<Row> rows = {
        {"the x11 session's display", [](Logind&) {}, ":5", std::nullopt},
        {"its screen 0", [](Logind&) {}, ":5.0", std::nullopt},
        {"on its unix socket", [](Logind&) {}, "unix:5", std::nullopt},
        {"another display", [](Logind&) {}, ":6", wrong},
        {"over TCP", [](Logind&) {}, "localhost:5", wrong},
        {"no display at all", [](Logind&) {}, "", wrong},
        {"a remote session's", [](Logind& l) { l.sessions[kDisplay].remote = true; }, ":5", none},
        {"no display session", [](Logind& l) { l.displays[::getuid()].clear(); }, ":5", none},
        {"a display session that doesn't answer", [](Logind& l) { l.sessions[kDisplay].answers = false; }, ":5",
         unreachable},
        // Any process listening for the display from inside the session
        // passes, the desktop's Xwayland or not: here the test's own bare
        // socket. The check keeps the app off displays outside the session,
        // no more (docs/linux.md says so).
        {"wayland, any X server inside the session",
         [&](Logind& l) {
             l.sessions[kDisplay].type = QStringLiteral("wayland");
             l.sessions[kDisplay].display.clear();
             l.pids[me] = kDisplay;
         },
         x.display(), std::nullopt},
        {"wayland, an X server outside it",
         [&](Logind& l) {
             l.sessions[kDisplay].type = QStringLiteral("wayland");
             l.sessions[kDisplay].display.clear();
         },
         x.display(), wrong},
        {"wayland, nothing serving the display",
         [&](Logind& l) {
             l.sessions[kDisplay].type = QStringLiteral("wayland");
             l.pids[me] = kDisplay;
         },
         ":2999", wrong},
    };
    logind::Bus bus;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fresh(row.world);
        EXPECT_EQ(logind::foreign_display(bus, ::getuid(), row.display), row.refused);
    }
}


// A display's socket whose server takes no connection: its queue is full,
// and a connect waits for room. The start-up check's connect waits a
// bounded time (what is left of its deadline, and never less than
// kConnectAtLeast, 5 s, so that a busy server of the person's still gets
// its chance) and then finds no server; with room, it finds the one
// serving, even once the deadline passed.
TEST(DisplayServer, ASocketWhoseQueueIsFullServesNoDisplay) {
    OWN_TMP_OR_RETURN();
    // Made as X servers make it.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    ASSERT_TRUE(std::filesystem::is_directory("/tmp/.X11-unix"));
    int listener = -1;
    std::string number, path;
    for (int n = 6000 + ::getpid() % 1000; listener < 0 && n < 8000; ++n) {
        path = "/tmp/.X11-unix/X" + std::to_string(n);
        if (std::filesystem::exists(path)) continue;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
            listener = fd;
            number = std::to_string(n);
        } else {
            ::close(fd);
        }
    }
    ASSERT_GE(listener, 0);
    const struct Unlink {
        std::string path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlink{path};
    EXPECT_EQ(logind::display_server(":" + number, logind::Clock::now() + 5s), ::getpid());
    // The deadline passed already (the bus took it all): a server with room
    // still answers at once.
    EXPECT_EQ(logind::display_server(":" + number, logind::Clock::now() - 1s), ::getpid());

    // Filled: what the server doesn't take waits in its queue.
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        waiting.push_back(fd);
        if (!queued) break;
    }
    std::promise<std::optional<pid_t>> answer;
    auto found = answer.get_future();
    std::thread check([&] { answer.set_value(logind::display_server(":" + number, logind::Clock::now() + 200ms)); });
    // Only a bound on a hang, far past the connect's 5 s: closing the
    // socket lets a waiting connect go.
    const bool ended = found.wait_for(60s) == std::future_status::ready;
    ::close(listener);
    check.join();
    for (const int fd : waiting) ::close(fd);
    EXPECT_TRUE(ended);
    EXPECT_EQ(found.get(), std::nullopt);
}

}  // namespace
}  // namespace brevant
