// The platform services the pages use, as the desktop gives them.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <optional>

#include "brevant_app/pages/services.hpp"

namespace brevant::pages {

// Where the desktop's settings portal answers, and the setting it holds
// for whether the desktop animates.
namespace portal {
inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* kGroup = "org.gnome.desktop.interface";
inline constexpr const char* kKey = "enable-animations";
}  // namespace portal

// The system clipboard (not the selection).
class QtClipboard final : public brevant_app::pages::Clipboard {
public:
    void put(std::string_view text) override;
};

// The desktop's "enable-animations" setting through the settings portal,
// followed as it changes. No portal or no setting: motion is allowed.
class PortalMotion final : public QObject, public brevant_app::pages::Motion {
    Q_OBJECT
public:
    // On the session bus unless told another.
    explicit PortalMotion(QDBusConnection bus = QDBusConnection::sessionBus());
    bool reduce_motion() const override { return reduce_; }

    // Whether a portal value of "enable-animations" asks for reduced
    // motion: only a boolean false does; anything else is no answer.
    static std::optional<bool> reduces(const QVariant& value);

private Q_SLOTS:
    void setting_changed(const QDBusMessage& message);

private:
    void set(bool reduce);

    bool reduce_ = false;
    bool changed_ = false;
};

}  // namespace brevant::pages
