/*
 * Gives the pages a clipboard to write to and the desktop's wish for reduced motion. PortalMotion
 * subscribes to changes, then asks once for the present value; both answers pass through reduces
 * and set, and listeners are told only when the result differs.
 */
#include "pages/services.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>

namespace brevant::pages {

void QtClipboard::put(std::string_view text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear(QClipboard::Clipboard);
    // The length is passed because a string_view need not end in a null.
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                       QClipboard::Clipboard);
}

// Takes off up to four layers of variant and reads the boolean inside. A false in two layers gives
// true; a number 0 or a string gives no answer.
std::optional<bool> PortalMotion::reduces(const QVariant& value) {
    QVariant v = value;
    // Read answers a variant in a variant; the signal, a variant.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    if (v.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    // The setting says whether to animate, so it is turned round.
    return !v.toBool();
}

PortalMotion::PortalMotion(QDBusConnection bus) {
    if (!bus.isConnected()) return;
    // Subscribed before asking, so that a change made in between isn't missed.
    bus.connect(portal::kService, portal::kPath, portal::kInterface, "SettingChanged", this,
                SLOT(setting_changed(QDBusMessage)));
    // Asked without waiting: the app starts at once, with motion allowed
    // until the portal answers (a missing portal answers an error).
    auto call =
        QDBusMessage::createMethodCall(portal::kService, portal::kPath, portal::kInterface, "Read");
    call << QString(portal::kGroup) << QString(portal::kKey);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this](QDBusPendingCallWatcher* answer) {
                         const QDBusMessage reply = answer->reply();
                         // Deleted later, since the watcher is still sending this signal.
                         answer->deleteLater();
                         // A change seen first is newer than this answer.
                         if (changed_ || reply.type() != QDBusMessage::ReplyMessage ||
                             reply.arguments().isEmpty())
                             return;
                         set(reduces(reply.arguments().front()).value_or(false));
                     });
}

void PortalMotion::setting_changed(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    // The signal also reports other settings; its arguments are group, key and value.
    if (arguments.size() != 3 || arguments[0].toString() != portal::kGroup ||
        arguments[1].toString() != portal::kKey)
        return;
    // Set even when the value can't be read, as the pending answer is older all the same.
    changed_ = true;
    set(reduces(arguments[2]).value_or(false));
}

void PortalMotion::set(bool reduce) {
    if (reduce == reduce_) return;
    // Stored before notifying, so a listener that asks reduce_motion gets the new value.
    reduce_ = reduce;
    notify();
}

}  // namespace brevant::pages
