#include "platform/logind_presence.hpp"

#include <time.h>
#include <unistd.h>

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
const QString kAutoSession = QStringLiteral("/org/freedesktop/login1/session/auto");
// The answers to GetSessionByPID that say there is no session to watch.
const QStringList kNoSession{QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                             QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
                             QStringLiteral("org.freedesktop.login1.NoSessionForPID")};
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

LogindPresence::LogindPresence(QDBusConnection bus) : bus_(std::move(bus)), session_(kAutoSession) {
    auto call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(::getpid());
    const QDBusReply<QDBusObjectPath> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid()) {
        if (!reply.value().path().isEmpty()) session_ = reply.value().path();
    } else if (!bus_.isConnected() || kNoSession.contains(reply.error().name()) ||
               reply.error().name().startsWith(kCantStart)) {
        // Nothing to ask: no bus, no logind (or one the bus can't start),
        // or no session for this process, which stays so while it runs.
        session_.clear();
    }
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
