#include "platform/logind_presence.hpp"

#include <time.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>

namespace brevant {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kUser = QStringLiteral("org.freedesktop.login1.User");
const QString kSessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");
// Asked of logind only when the user's session can't be named: logind
// resolves it at each call, but its signals come from the real path.
const QString kAutoSession = QStringLiteral("/org/freedesktop/login1/session/auto");
// The answers that say there is no logind to ask.
const QStringList kNoLogind{QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                            QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner")};
// The answers to GetUser for a user logind doesn't know.
const QStringList kNoUser{QStringLiteral("org.freedesktop.login1.NoUserForUID"),
                          QStringLiteral("org.freedesktop.login1.NoSuchUser")};
// The bus tried to start logind and couldn't.
const QString kCantStart = QStringLiteral("org.freedesktop.DBus.Error.Spawn.");
// logind answers at once; a bus that doesn't must not hold the app up.
constexpr int kCallTimeoutMs = 1000;

std::uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

LogindPresence::LogindPresence(QDBusConnection bus) : bus_(std::move(bus)) {
    auto call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(::getpid());
    const QDBusReply<QDBusObjectPath> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid() && !reply.value().path().isEmpty()) {
        session_ = reply.value().path();
        return;
    }
    // Nothing to ask: no bus, or no logind (or one the bus can't start).
    if (!bus_.isConnected() || no_logind(reply.error())) return;
    // Started from the launcher or from autostart, the app runs in a scope
    // of the user's service manager, outside any session: the person's
    // session is then the user's display session.
    session_ = display_session();
}

bool LogindPresence::no_logind(const QDBusError& error) {
    return kNoLogind.contains(error.name()) || error.name().startsWith(kCantStart);
}

QString LogindPresence::display_session() {
    auto user = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetUser"));
    user << static_cast<uint>(::getuid());
    const QDBusReply<QDBusObjectPath> user_path = bus_.call(user, QDBus::Block, kCallTimeoutMs);
    if (!user_path.isValid()) {
        // No such user with logind: no session of theirs to watch.
        if (kNoUser.contains(user_path.error().name()) || no_logind(user_path.error())) return {};
        return kAutoSession;
    }
    auto get = QDBusMessage::createMethodCall(kService, user_path.value().path(), kProperties, QStringLiteral("Get"));
    get << kUser << QStringLiteral("Display");
    const QDBusReply<QDBusVariant> display = bus_.call(get, QDBus::Block, kCallTimeoutMs);
    if (!display.isValid()) return no_logind(display.error()) ? QString() : kAutoSession;
    // (so): the session's id and its object path; "/" with an empty id
    // when the user has no display session.
    const auto value = display.value().variant();
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
    const auto argument = value.value<QDBusArgument>();
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    if (id.isEmpty() || !path.path().startsWith(kSessionPrefix)) return {};
    return path.path();
}

std::optional<QVariantMap> LogindPresence::hints() {
    if (session_.isEmpty()) return std::nullopt;
    // Every hint in one round trip.
    auto call = QDBusMessage::createMethodCall(kService, session_, kProperties, QStringLiteral("GetAll"));
    call << kSession;
    const QDBusReply<QVariantMap> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
}

std::optional<bool> LogindPresence::locked() {
    // The watcher asks for the lock first and then for the idle time: the
    // hints read now serve both.
    taken_ = hints();
    if (!taken_) return std::nullopt;
    const auto hint = taken_->value(QStringLiteral("LockedHint"));
    if (hint.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return hint.toBool();
}

std::optional<double> LogindPresence::idle_seconds() {
    auto taken = taken_ ? std::move(taken_) : hints();
    taken_.reset();
    if (!taken) return std::nullopt;
    const auto idle = taken->value(QStringLiteral("IdleHint"));
    if (idle.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    if (!idle.toBool()) return 0.0;
    const auto since = taken->value(QStringLiteral("IdleSinceHintMonotonic"));
    if (!since.isValid() || !since.canConvert<qulonglong>()) return std::nullopt;
    const auto at = since.toULongLong();
    const auto now = monotonic_us();
    return now > at ? static_cast<double>(now - at) / 1e6 : 0.0;
}

void LogindPresence::on_lock_changed(std::function<void()> changed) {
    changed_ = std::move(changed);
    if (subscribed_ || session_.isEmpty()) return;
    subscribed_ = bus_.connect(kService, session_, kProperties, QStringLiteral("PropertiesChanged"), this,
                               SLOT(properties_changed(QString, QVariantMap, QStringList)));
}

void LogindPresence::properties_changed(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated) {
    if (interface != kSession) return;
    if (!changed.contains(QStringLiteral("LockedHint")) && !invalidated.contains(QStringLiteral("LockedHint"))) return;
    if (changed_) changed_();
}

}  // namespace brevant
