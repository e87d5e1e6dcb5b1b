#include "platform/logind_presence.hpp"

#include <time.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>

namespace brevant {

namespace {

std::uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

std::optional<logind::Session> LogindPresence::look() {
    auto bus = bus_.connection();
    if (!bus) return std::nullopt;
    if (changed_) subscribe(*bus);
    if (!session_.isEmpty()) {
        auto session = logind::read_session(*bus, session_);
        if (session) return std::move(*session);
        // Not answering now: away until it answers, the same session.
        if (session.error() != logind::ReadError::gone) return std::nullopt;
        session_.clear();
    }
    auto found = logind::display_session(*bus, ::getuid(), ::getpid());
    if (!found || !*found) return std::nullopt;
    session_ = (*found)->path;
    return std::move(**found);
}

std::optional<bool> LogindPresence::locked() {
    // The watcher asks for the lock first and then for the idle time: the
    // state read now serves both.
    taken_ = look();
    return !taken_ || !taken_->active || taken_->locked;
}

std::optional<double> LogindPresence::idle_seconds() {
    auto taken = taken_ ? std::move(taken_) : look();
    taken_.reset();
    if (!taken) return std::nullopt;
    if (!taken->idle) return 0.0;
    if (!taken->idle_since_us) return std::nullopt;
    const auto now = monotonic_us();
    return now > *taken->idle_since_us ? static_cast<double>(now - *taken->idle_since_us) / 1e6 : 0.0;
}

void LogindPresence::on_lock_changed(std::function<void()> changed) {
    changed_ = std::move(changed);
    if (auto bus = bus_.connection()) subscribe(*bus);
}

void LogindPresence::subscribe(QDBusConnection& bus) {
    if (subscribed_on_ == bus_.made()) return;
    // Any session's changes: the one watched may be another by the time
    // they come. Only its own count.
    const bool changes = bus.connect(logind::kService, QString(), logind::kProperties,
                                     QStringLiteral("PropertiesChanged"), this,
                                     SLOT(properties_changed(QString, QVariantMap, QStringList)));
    const bool removals = bus.connect(logind::kService, logind::kManagerPath, logind::kManager,
                                      QStringLiteral("SessionRemoved"), this,
                                      SLOT(session_removed(QString, QDBusObjectPath)));
    if (changes && removals) subscribed_on_ = bus_.made();
}

void LogindPresence::properties_changed(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated) {
    if (interface != logind::kSession || !calledFromDBus() || message().path() != session_) return;
    const bool matters = [&] {
        for (const auto* name : {"LockedHint", "Active"})
            if (changed.contains(QLatin1String(name)) || invalidated.contains(QLatin1String(name))) return true;
        return false;
    }();
    if (matters && changed_) changed_();
}

void LogindPresence::session_removed(const QString&, const QDBusObjectPath& path) {
    if (path.path() != session_) return;
    // Found anew at the next look, which comes at once.
    session_.clear();
    if (changed_) changed_();
}

}  // namespace brevant
