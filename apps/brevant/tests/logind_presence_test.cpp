// The presence watcher over logind, against a logind of the test's own on a
// private bus: its own dbus-daemon, ended by its pid.
#include "platform/logind_presence.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "loop/qt_loop.hpp"

// The user's Display property: the session's id and object path, (so).
struct FakeDisplaySession {
    QString id;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(FakeDisplaySession)

QDBusArgument& operator<<(QDBusArgument& argument, const FakeDisplaySession& session) {
    argument.beginStructure();
    argument << session.id << session.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FakeDisplaySession& session) {
    argument.beginStructure();
    argument >> session.id >> session.path;
    argument.endStructure();
    return argument;
}

namespace brevant {
namespace {

using namespace std::chrono_literals;

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_3");
const QString kUserPath = QStringLiteral("/org/freedesktop/login1/user/_1000");

std::uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// logind's manager, one user and one session, answering GetSessionByPID,
// GetUser, the user's Display and the session's properties. Its calls arrive on a thread of its own, so that
// the watcher's blocking calls from the test's thread get answers.
class FakeLogind final : public QDBusVirtualObject {
public:
    std::mutex mutex;
    std::optional<bool> locked;
    std::optional<bool> idle;
    std::optional<quint64> idle_since;
    int get_alls = 0;
    // Whether the test's process is in the session (else it runs outside
    // any, as a program the launcher started), and whether the user has a
    // display session: the one session either way.
    bool pid_in_session = true;
    bool display = true;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("GetSessionByPID")) {
            if (!pid_in_session)
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                                         QStringLiteral("not in a session")));
            else
                connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kSessionPath))));
            return true;
        }
        if (message.member() == QLatin1String("GetUser")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kUserPath))));
            return true;
        }
        if (message.path() == kUserPath && message.member() == QLatin1String("Get") &&
            message.arguments().value(1).toString() == QLatin1String("Display")) {
            const FakeDisplaySession session{display ? QStringLiteral("3") : QString(),
                                             QDBusObjectPath(display ? kSessionPath : QStringLiteral("/"))};
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(session)))));
            return true;
        }
        if (message.path() != kSessionPath) return false;
        if (message.member() == QLatin1String("GetAll")) {
            QVariantMap all;
            {
                std::lock_guard lock(mutex);
                ++get_alls;
                if (locked) all.insert(QStringLiteral("LockedHint"), *locked);
                if (idle) all.insert(QStringLiteral("IdleHint"), *idle);
                if (idle_since) all.insert(QStringLiteral("IdleSinceHintMonotonic"), QVariant::fromValue(*idle_since));
            }
            connection.send(message.createReply(QVariant::fromValue(all)));
            return true;
        }
        if (message.member() != QLatin1String("Get")) return false;
        const QString name = message.arguments().value(1).toString();
        std::optional<QVariant> value;
        {
            std::lock_guard lock(mutex);
            if (name == QLatin1String("LockedHint") && locked) value = *locked;
            if (name == QLatin1String("IdleHint") && idle) value = *idle;
            if (name == QLatin1String("IdleSinceHintMonotonic") && idle_since) value = QVariant::fromValue(*idle_since);
        }
        if (!value)
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), name));
        else
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(*value))));
        return true;
    }
};

class LogindPresenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            ::dup2(out[1], 1);
            // It says it can't raise its descriptor limit: not the test's business.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(out[0]);
        ASSERT_FALSE(address.empty());
        address_ = QString::fromStdString(address);
        bus_name_ = QStringLiteral("watcher-%1").arg(++buses_);
    }
    void TearDown() override {
        if (fake_) {
            QDBusConnection::disconnectFromBus(fake_name_);
            thread_.quit();
            thread_.wait();
            delete fake_;
        }
        QDBusConnection::disconnectFromBus(bus_name_);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    QDBusConnection bus() { return QDBusConnection::connectToBus(address_, bus_name_); }
    void lock_seen_at_once(bool pid_in_session);

    // logind comes onto the bus.
    FakeLogind& start_logind(bool pid_in_session = true, bool display = true) {
        fake_name_ = QStringLiteral("logind-%1").arg(buses_);
        auto connection = QDBusConnection::connectToBus(address_, fake_name_);
        qDBusRegisterMetaType<FakeDisplaySession>();
        fake_ = new FakeLogind;
        fake_->pid_in_session = pid_in_session;
        fake_->display = display;
        EXPECT_TRUE(connection.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), fake_,
                                                     QDBusConnection::SubPath));
        // Registered first, so that what the registration made moves too.
        thread_.start();
        fake_->moveToThread(&thread_);
        EXPECT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.login1")));
        return *fake_;
    }

    void locked_changed() {
        auto signal = QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                 QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.login1.Session")
               << QVariantMap{{QStringLiteral("LockedHint"), QVariant(true)}} << QStringList{};
        EXPECT_TRUE(QDBusConnection(fake_name_).send(signal));
    }

    // Turns Qt's loop until `done` or `limit` has passed.
    template <class Done>
    bool spin_until(Done done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }

    QString address_, bus_name_, fake_name_;
    pid_t daemon_ = -1;
    FakeLogind* fake_ = nullptr;
    QThread thread_;
    static inline int buses_ = 0;
};

TEST_F(LogindPresenceTest, NoLogindOnTheBusCountsAsHere) {
    LogindPresence source(bus());
    // Nothing to watch, and nothing asked at each look.
    EXPECT_TRUE(source.session().isEmpty());
    EXPECT_FALSE(source.locked());
    EXPECT_FALSE(source.idle_seconds());
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    EXPECT_TRUE(presence.here());
}

TEST_F(LogindPresenceTest, TheSessionsHintsDecide) {
    auto& logind = start_logind();
    LogindPresence source(bus());
    EXPECT_EQ(source.session(), kSessionPath);
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    struct Row {
        const char* name;
        std::optional<bool> locked, idle;
        std::optional<std::chrono::seconds> idle_for;
        bool here;
    };
    const Row rows[] = {
        {"nothing said", std::nullopt, std::nullopt, std::nullopt, true},
        {"locked", true, false, std::nullopt, false},
        {"unlocked, not idle", false, false, std::nullopt, true},
        {"idle since 61 s", false, true, 61s, false},
        {"idle since 30 s", false, true, 30s, true},
        {"idle, no time said", std::nullopt, true, std::nullopt, true},
    };
    for (const auto& row : rows) {
        {
            std::lock_guard lock(logind.mutex);
            logind.locked = row.locked;
            logind.idle = row.idle;
            logind.idle_since.reset();
            if (row.idle_for)
                logind.idle_since = monotonic_us() - static_cast<std::uint64_t>(row.idle_for->count()) * 1'000'000;
        }
        int before = 0;
        {
            std::lock_guard lock(logind.mutex);
            before = logind.get_alls;
        }
        EXPECT_EQ(presence.check(), row.here) << row.name;
        // One round trip a look.
        std::lock_guard lock(logind.mutex);
        EXPECT_EQ(logind.get_alls - before, 1) << row.name;
    }
}

// A lock of the session watched is seen without waiting for the poll, and
// every look after it takes one round trip.
void LogindPresenceTest::lock_seen_at_once(bool pid_in_session) {
    auto& logind = start_logind(pid_in_session);
    LogindPresence source(bus());
    EXPECT_EQ(source.session(), kSessionPath);
    QtLoop loop;
    brevant_app::presence::Presence presence(loop, source);
    std::vector<bool> calls;
    presence.changed = [&](bool here) { calls.push_back(here); };
    presence.start();
    ASSERT_TRUE(presence.here());
    {
        std::lock_guard lock(logind.mutex);
        logind.locked = true;
    }
    locked_changed();
    // Well before the first poll.
    EXPECT_TRUE(spin_until([&] { return !calls.empty(); }, 4s));
    EXPECT_EQ(calls, std::vector<bool>{false});
    int before = 0;
    {
        std::lock_guard lock(logind.mutex);
        before = logind.get_alls;
    }
    EXPECT_FALSE(presence.check());
    std::lock_guard lock(logind.mutex);
    EXPECT_EQ(logind.get_alls - before, 1);
}

TEST_F(LogindPresenceTest, ALockIsSeenAtOnce) { lock_seen_at_once(true); }

// Started from the launcher or from autostart, the app is in no session:
// the user's display session, locked, is what counts.
TEST_F(LogindPresenceTest, OutsideAnySessionTheDisplaySessionsLockIsSeenAtOnce) { lock_seen_at_once(false); }

TEST_F(LogindPresenceTest, OutsideAnySessionWithNoDisplaySessionNothingIsWatched) {
    auto& logind = start_logind(false, false);
    LogindPresence source(bus());
    EXPECT_TRUE(source.session().isEmpty());
    EXPECT_FALSE(source.locked());
    EXPECT_FALSE(source.idle_seconds());
    std::lock_guard lock(logind.mutex);
    EXPECT_EQ(logind.get_alls, 0);
}

}  // namespace
}  // namespace brevant
