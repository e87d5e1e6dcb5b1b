/*
 * Answers a few of logind's D-Bus calls from maps the owner fills in, and sends two of its
 * signals. A caller goes from a pid or uid to an object path, then reads a user's Display or a
 * session's properties at that path. The mutex is held through each call, so one answer never
 * mixes two states. serve comes before either signal, since both go out on the bus it keeps.
 * changed announces what it is given and leaves the maps alone, while removed also erases the
 * session.
 */
#include "fake_logind.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>
#include <QVariantMap>

namespace {

// The user's Display property: a session's id and object path, (so).
struct IdAndPath {
    QString id;
    QDBusObjectPath path;
};

}  // namespace

// Stands at global scope because the macro specializes a template of Qt's, which can't be done
// inside the unnamed namespace.
Q_DECLARE_METATYPE(IdAndPath)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const IdAndPath& value) {
    argument.beginStructure();
    argument << value.id << value.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, IdAndPath& value) {
    argument.beginStructure();
    argument >> value.id >> value.path;
    argument.endStructure();
    return argument;
}

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

namespace fake_logind {

bool Logind::serve(QDBusConnection bus) {
    qDBusRegisterMetaType<IdAndPath>();
    bus_ = bus;
    // SubPath brings calls for the user and session paths below this one to handleMessage too. The
    // object goes up before the name, so whoever sees the name finds it; if the object fails, the
    // name isn't asked for.
    return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::SubPath) &&
           bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

void Logind::changed(const QString& path, const QVariantMap& properties) {
    auto signal = QDBusMessage::createSignal(path, kProperties, QStringLiteral("PropertiesChanged"));
    signal << QStringLiteral("org.freedesktop.login1.Session") << properties << QStringList{};
    bus_->send(signal);
}

// displays and pids keep the path: Display then reads as none, while GetSessionByPID still gives
// the path and GetAll there gets UnknownObject. A path not in sessions still sends the signal,
// with an empty id.
void Logind::removed(const QString& path) {
    QString id;
    {
        std::lock_guard lock(mutex);
        if (const auto it = sessions.find(path); it != sessions.end()) {
            id = it->second.id;
            sessions.erase(it);
        }
    }
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("SessionRemoved"));
    signal << id << QVariant::fromValue(QDBusObjectPath(path));
    bus_->send(signal);
}

bool Logind::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    std::unique_lock lock(mutex);
    // The timer's lambda holds copies of the connection and the answer because it runs after this
    // call has returned, on this object's thread, which needs a running event loop.
    const auto send = [&, delay = delay_ms](const QDBusMessage& answer) {
        if (delay <= 0) {
            connection.send(answer);
            return true;
        }
        message.setDelayedReply(true);
        QTimer::singleShot(delay, this, [connection, answer] { QDBusConnection(connection).send(answer); });
        return true;
    };
    const auto error = [&](const char* name, const QString& text) {
        return send(message.createErrorReply(QString::fromLatin1(name), text));
    };
    const auto reply = [&](const QVariant& value) { return send(message.createReply(value)); };
    const auto& member = message.member();
    const auto args = message.arguments();
    if (member == QLatin1String("GetSessionByPID")) {
        const auto it = pids.find(args.value(0).toUInt());
        if (it == pids.end()) return error("org.freedesktop.login1.NoSessionForPID", QStringLiteral("no session"));
        return reply(QVariant::fromValue(QDBusObjectPath(it->second)));
    }
    if (member == QLatin1String("GetUser")) {
        const auto uid = args.value(0).toUInt();
        if (!displays.contains(uid)) return error("org.freedesktop.login1.NoSuchUser", QStringLiteral("no user"));
        return reply(QVariant::fromValue(QDBusObjectPath(user_path(uid))));
    }
    for (const auto& [uid, display] : displays) {
        if (message.path() != user_path(uid)) continue;
        if (member != QLatin1String("Get") || args.value(1).toString() != QLatin1String("Display")) return false;
        // An object path can't be empty, so "/" stands for no session. It goes out when the user's
        // display is empty or names a path that sessions doesn't hold.
        IdAndPath value{QString(), QDBusObjectPath(QStringLiteral("/"))};
        if (const auto it = sessions.find(display); !display.isEmpty() && it != sessions.end())
            value = {it->second.id, QDBusObjectPath(display)};
        return reply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
    }
    if (!message.path().startsWith(QLatin1String("/org/freedesktop/login1/session/"))) return false;
    const auto it = sessions.find(message.path());
    if (it == sessions.end())
        return error("org.freedesktop.DBus.Error.UnknownObject", QStringLiteral("Unknown object '%1'.").arg(message.path()));
    if (member != QLatin1String("GetAll")) return false;
    // Counted before the check below, so a read left unanswered counts as well; one of an unknown
    // session doesn't.
    ++reads;
    const auto& s = it->second;
    if (!s.answers) {
        // Heard, never answered: the caller's own time limit ends the call.
        message.setDelayedReply(true);
        return true;
    }
    QVariantMap all{{QStringLiteral("Id"), s.id},
                    {QStringLiteral("Type"), s.type},
                    {QStringLiteral("Display"), s.display},
                    {QStringLiteral("Remote"), s.remote},
                    {QStringLiteral("Active"), s.active},
                    {QStringLiteral("IdleHint"), s.idle},
                    {QStringLiteral("IdleSinceHintMonotonic"), QVariant::fromValue(qulonglong(s.idle_since_us.value_or(0)))}};
    // With locked unset the key is left out altogether, which a caller can tell from false.
    if (s.locked) all.insert(QStringLiteral("LockedHint"), *s.locked);
    return reply(QVariant::fromValue(all));
}

}  // namespace fake_logind
