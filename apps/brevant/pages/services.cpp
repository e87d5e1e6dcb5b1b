#include "pages/services.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>

namespace brevant::pages {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kGroup = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";

}  // namespace

void QtClipboard::put(std::string_view text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QClipboard::Clipboard);
}

std::optional<bool> PortalMotion::reduces(const QVariant& value) {
    QVariant v = value;
    // Read answers a variant in a variant; the signal, a variant.
    for (int depth = 0; depth < 4 && v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        v = v.value<QDBusVariant>().variant();
    if (v.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return !v.toBool();
}

PortalMotion::PortalMotion() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
    call << QString(kGroup) << QString(kKey);
    // A short wait at start-up: a missing portal answers at once.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        reduce_ = reduces(reply.arguments().front()).value_or(false);
    bus.connect(kService, kPath, kInterface, "SettingChanged", this,
                SLOT(setting_changed(QString, QString, QDBusVariant)));
}

void PortalMotion::setting_changed(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != kGroup || key != kKey) return;
    const bool reduce = reduces(QVariant::fromValue(value)).value_or(false);
    if (reduce == reduce_) return;
    reduce_ = reduce;
    notify();
}

}  // namespace brevant::pages
