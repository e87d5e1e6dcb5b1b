#include "platform/logind_presence.hpp"

#include <time.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace brevant {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAutoSession = QStringLiteral("/org/freedesktop/login1/session/auto");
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
    if (reply.isValid() && !reply.value().path().isEmpty()) session_ = reply.value().path();
}

std::optional<QVariant> LogindPresence::property(const char* name) {
    auto call = QDBusMessage::createMethodCall(kService, session_, kProperties, QStringLiteral("Get"));
    call << kSession << QString::fromLatin1(name);
    const QDBusReply<QDBusVariant> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) return std::nullopt;
    return reply.value().variant();
}

std::optional<bool> LogindPresence::locked() {
    const auto hint = property("LockedHint");
    if (!hint || hint->metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return hint->toBool();
}

std::optional<double> LogindPresence::idle_seconds() {
    const auto idle = property("IdleHint");
    if (!idle || idle->metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    if (!idle->toBool()) return 0.0;
    const auto since = property("IdleSinceHintMonotonic");
    if (!since || !since->canConvert<qulonglong>()) return std::nullopt;
    const auto at = since->toULongLong();
    const auto now = monotonic_us();
    return now > at ? static_cast<double>(now - at) / 1e6 : 0.0;
}

void LogindPresence::on_lock_changed(std::function<void()> changed) {
    changed_ = std::move(changed);
    if (subscribed_) return;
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
