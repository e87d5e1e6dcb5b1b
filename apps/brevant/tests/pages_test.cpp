// The desktop's reduce-motion setting as the settings portal gives it, on
// a private session bus with a stand-in portal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QtTest/QTest>
#include <string>

#include "pages/services.hpp"
#include "processes.hpp"

namespace brevant::pages {
namespace {

using namespace portal;

QVariant wrapped(const QVariant& value) {
    return QVariant::fromValue(QDBusVariant(value));
}

TEST(Pages, OnlyAFalseEnableAnimationsReducesMotion) {
    // The answer is the bool inverted, however many of these layers wrap it. A value that isn't a
    // bool gives nullopt, so neither the string "false" nor 0 counts as animations turned off.
    const std::pair<QVariant, std::optional<bool>> cases[] = {
        {QVariant(false), true},
        {QVariant(true), false},
        {wrapped(QVariant(false)), true},
        {wrapped(wrapped(QVariant(false))), true},
        {wrapped(wrapped(QVariant(true))), false},
        {QVariant(QString("false")), std::nullopt},
        {QVariant(0), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto& [value, reduces] : cases)
        EXPECT_EQ(PortalMotion::reduces(value), reduces) << value.typeName();
}

// Answers Read of enable-animations as the portal does: a variant in a
// variant.
class StandInPortal final : public QDBusVirtualObject {
public:
    bool enable_animations = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // False leaves any other call unhandled, for Qt to answer.
        if (message.interface() != kInterface || message.member() != "Read") return false;
        connection.send(message.createReply(wrapped(wrapped(QVariant(enable_animations)))));
        return true;
    }
};

TEST(Pages, PortalMotionReadsAndFollowsTheSetting) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The daemon prints its address on descriptor 1, here the pipe's write end. With --nofork it
    // keeps this pid, which the kill and waitpid at the end rely on.
    const pid_t bus = relvo_mac::test::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, -1, out[1], 2);
    ::close(out[1]);
    ASSERT_GT(bus, 0);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    // Empty when the daemon ended without printing: this process has closed its own write end, so
    // the read loop then meets end of file.
    ASSERT_FALSE(address.empty());
    {
        StandInPortal portal;
        auto side =
            QDBusConnection::connectToBus(QString::fromStdString(address), "stand-in-portal");
        ASSERT_TRUE(side.isConnected());
        // The service and its object stand before PortalMotion is made, so its first Read finds an
        // answer.
        ASSERT_TRUE(side.registerService(kService));
        ASSERT_TRUE(side.registerVirtualObject(kPath, &portal));

        PortalMotion motion(
            QDBusConnection::connectToBus(QString::fromStdString(address), "app-side"));
        int told = 0;
        motion.watch([&] { ++told; });
        // Waiting runs the event loop, which both ends need, as they share this thread.
        EXPECT_TRUE(QTest::qWaitFor([&] { return motion.reduce_motion(); }, 20000));
        EXPECT_EQ(told, 1);

        const auto changed = [&](const char* key, bool enable) {
            auto signal = QDBusMessage::createSignal(kPath, kInterface, "SettingChanged");
            signal << QString(kGroup) << QString(key) << wrapped(QVariant(enable));
            side.send(signal);
        };
        // Another key changes nothing; signals arrive in order.
        changed("gtk-theme", true);
        changed("enable-animations", true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !motion.reduce_motion(); }, 20000));
        // One call for the first Read and one for enable-animations; another for gtk-theme would
        // make three.
        EXPECT_EQ(told, 2);
        // The portal is a local of this block, so it leaves the connection before it is destroyed.
        side.unregisterObject(kPath);
    }
    QDBusConnection::disconnectFromBus("stand-in-portal");
    QDBusConnection::disconnectFromBus("app-side");
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
}

}  // namespace
}  // namespace brevant::pages
