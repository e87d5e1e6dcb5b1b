// The desktop session as systemd-logind tells it, for the presence
// watcher. The session is the app's own, or, when the app runs outside any
// session (started from the launcher or from autostart, in a scope of the
// user's service manager), the user's display session. Its LockedHint is the lock flag, and the time since
// the last input comes from IdleHint and IdleSinceHintMonotonic (0 while
// the session is not idle). The desktop sets IdleHint only after its own
// idle delay, so the watcher's minute may run longer here.
//
// A missing logind, display session or LockedHint counts as unlocked, and no idle
// information as input just now: a desktop without logind could otherwise
// never arm.
#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "brevant_app/presence/presence.hpp"

namespace brevant {

class LogindPresence final : public QObject, public brevant_app::presence::PresenceSource {
    Q_OBJECT
public:
    // The session of this process on `bus` (the system bus in the app),
    // else the user's display session, by its real object path; none when
    // logind isn't there or the user has no display session, and then
    // nothing is asked again.
    explicit LogindPresence(QDBusConnection bus = QDBusConnection::systemBus());

    std::optional<bool> locked() override;
    std::optional<double> idle_seconds() override;
    void on_lock_changed(std::function<void()> changed) override;

    // Empty when there is no session to watch.
    const QString& session() const noexcept { return session_; }

private Q_SLOTS:
    void properties_changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    static bool no_logind(const QDBusError& error);
    // The object path of the user's display session; empty when there is
    // none, logind's "auto" path when logind couldn't say.
    QString display_session();
    std::optional<QVariantMap> hints();

    QDBusConnection bus_;
    QString session_;
    std::function<void()> changed_;
    bool subscribed_ = false;
    // The hints read for the lock, kept for the idle time asked next.
    std::optional<QVariantMap> taken_;
};

}  // namespace brevant
