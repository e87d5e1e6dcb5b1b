// Presence from the person's display session as systemd-logind tells it
// (platform/logind.hpp): the session must be active and unlocked, and the
// time since the last input comes from IdleHint and IdleSinceHintMonotonic
// (0 while the session is not idle). The desktop sets IdleHint only after
// its own idle delay, so the watcher's minute may run longer here.
//
// What can't be seen counts as away: no bus, no logind, no display session,
// a session that doesn't answer or lacks its state. Each look tries again:
// the bus is connected anew, and the display session is found anew once
// the one watched is gone.
#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "brevant_app/presence/presence.hpp"
#include "platform/logind.hpp"

namespace brevant {

class LogindPresence final : public QObject, protected QDBusContext, public brevant_app::presence::PresenceSource {
    Q_OBJECT
public:
    // On the system bus.
    LogindPresence() = default;

    // True whenever the person's display session isn't seen open and
    // unlocked: the watcher then says away.
    std::optional<bool> locked() override;
    std::optional<double> idle_seconds() override;
    void on_lock_changed(std::function<void()> changed) override;

    // The display session watched; empty when there is none.
    const QString& session() const noexcept { return session_; }

private Q_SLOTS:
    void properties_changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void session_removed(const QString& id, const QDBusObjectPath& path);

private:
    // The display session's state now, found anew where needed; none when
    // it can't be seen.
    std::optional<logind::Session> look();
    void subscribe(QDBusConnection& bus);

    logind::Bus bus_;
    QString session_;
    std::function<void()> changed_;
    // The bus connection the signals are followed on.
    int subscribed_on_ = 0;
    // The state read for the lock, kept for the idle time asked next.
    std::optional<logind::Session> taken_;
};

}  // namespace brevant
