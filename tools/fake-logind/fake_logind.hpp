// A stand-in for systemd-logind on a bus: users, their display sessions
// and the sessions' state as a test (or the desktop world) sets them, and
// the calls the app makes of logind answered from them. Calls may come on
// any thread; the state is behind one mutex.
#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace fake_logind {

struct Session {
    QString id;
    QString type = QStringLiteral("x11");
    QString display;
    bool remote = false;
    bool active = true;
    std::optional<bool> locked = false;
    bool idle = false;
    std::optional<std::uint64_t> idle_since_us;
    // A session that hears the call and never answers.
    bool answers = true;
};

class Logind final : public QDBusVirtualObject {
public:
    static QString session_path(const QString& id) { return QStringLiteral("/org/freedesktop/login1/session/") + id; }
    static QString user_path(unsigned uid) { return QStringLiteral("/org/freedesktop/login1/user/_%1").arg(uid); }

    std::mutex mutex;
    std::map<QString, Session> sessions;  // by path
    std::map<unsigned, QString> displays;  // uid → its Display session's path, empty for none
    std::map<unsigned, QString> pids;      // pid → its session's path
    int reads = 0;                         // GetAll calls of sessions
    // Every answer comes this late (a logind that is slow to answer).
    int delay_ms = 0;

    // Registers the manager's object and takes logind's name on `bus`.
    bool serve(QDBusConnection bus);
    // The signals logind sends, on the bus served.
    void changed(const QString& path, const QVariantMap& properties);
    void removed(const QString& path);

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    std::optional<QDBusConnection> bus_;
};

}  // namespace fake_logind
