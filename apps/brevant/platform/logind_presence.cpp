#include "platform/logind_presence.hpp"

#include <time.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>

namespace brevant {

namespace {

std::uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// What the watcher reads of a session: a change of it is news.
bool same(const std::optional<logind::Session>& a, const std::optional<logind::Session>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->active == b->active && a->locked == b->locked && a->idle == b->idle &&
           a->idle_since_us == b->idle_since_us;
}

}  // namespace

LogindPresence::LogindPresence() : worker_([this](std::stop_token stop) { work(std::move(stop)); }) {}

LogindPresence::~LogindPresence() {
    // Asked to end; a look under way ends with its call's own time limit.
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
}

bool LogindPresence::late(Clock::time_point now) const {
    for (const auto& since : {asked_, running_})
        if (since && now - *since > kLate) return true;
    return false;
}

std::optional<logind::Session> LogindPresence::usable(Clock::time_point now) const {
    if (!answered_ || late(now)) return std::nullopt;
    return answer_;
}

void LogindPresence::ask(Clock::time_point now) {
    if (!asked_) asked_ = now;
    wake_.notify_all();
}

void LogindPresence::tell() {
    if (changed_) changed_();
}

std::optional<bool> LogindPresence::locked() {
    // The watcher asks for the lock first and then for the idle time: the
    // state read now serves both.
    {
        const std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        taken_ = usable(now);
        ask(now);
    }
    return !taken_ || !taken_->active || taken_->locked;
}

std::optional<double> LogindPresence::idle_seconds() {
    auto taken = std::move(taken_);
    taken_.reset();
    if (!taken) {
        const std::lock_guard lock(mutex_);
        taken = usable(Clock::now());
    }
    if (!taken) return std::nullopt;
    if (!taken->idle) return 0.0;
    if (!taken->idle_since_us) return std::nullopt;
    const auto now = monotonic_us();
    return now > *taken->idle_since_us ? static_cast<double>(now - *taken->idle_since_us) / 1e6 : 0.0;
}

void LogindPresence::on_lock_changed(std::function<void()> changed) {
    changed_ = std::move(changed);
    const std::lock_guard lock(mutex_);
    follow_ = true;
    ask(Clock::now());
}

QString LogindPresence::session() const {
    const std::lock_guard lock(mutex_);
    return session_;
}

bool LogindPresence::looking() const {
    const std::lock_guard lock(mutex_);
    return asked_.has_value() || running_.has_value();
}

void LogindPresence::work(std::stop_token stop) {
    // Made, used and let go on this thread alone.
    logind::Bus bus;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, stop, [&] { return asked_.has_value(); });
        if (stop.stop_requested()) return;
        asked_.reset();
        const auto began = Clock::now();
        running_ = began;
        lock.unlock();
        auto seen = look(bus);
        lock.lock();
        running_.reset();
        // Late is away, whatever it said.
        if (Clock::now() - began > kLate) seen.reset();
        const bool news = !answered_ || !same(answer_, seen);
        answered_ = true;
        answer_ = std::move(seen);
        if (news)
            QMetaObject::invokeMethod(this, [this] { tell(); }, Qt::QueuedConnection);
    }
}

std::optional<logind::Session> LogindPresence::look(logind::Bus& bus) {
    auto connection = bus.connection();
    if (!connection) return std::nullopt;
    QString watched;
    bool follow = false;
    {
        const std::lock_guard lock(mutex_);
        watched = session_;
        follow = follow_;
    }
    if (follow) subscribe(bus, *connection);
    if (!watched.isEmpty()) {
        auto session = logind::read_session(*connection, watched);
        if (session) return std::move(*session);
        // Not answering now: away until it answers, the same session.
        if (session.error() != logind::ReadError::gone) return std::nullopt;
        const std::lock_guard lock(mutex_);
        if (session_ == watched) session_.clear();
    }
    auto found = logind::display_session(*connection, ::getuid(), ::getpid());
    if (!found || !*found) return std::nullopt;
    const std::lock_guard lock(mutex_);
    session_ = (*found)->path;
    return std::move(**found);
}

void LogindPresence::subscribe(logind::Bus& bus, QDBusConnection& connection) {
    if (subscribed_on_ == bus.made()) return;
    // Any session's changes: the one watched may be another by the time
    // they come. Only its own count. They are delivered on the thread
    // that draws, where this object lives.
    const bool changes = connection.connect(logind::kService, QString(), logind::kProperties,
                                            QStringLiteral("PropertiesChanged"), this,
                                            SLOT(properties_changed(QString, QVariantMap, QStringList)));
    const bool removals = connection.connect(logind::kService, logind::kManagerPath, logind::kManager,
                                             QStringLiteral("SessionRemoved"), this,
                                             SLOT(session_removed(QString, QDBusObjectPath)));
    if (changes && removals) subscribed_on_ = bus.made();
}

void LogindPresence::properties_changed(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated) {
    if (interface != logind::kSession || !calledFromDBus() || message().path() != session()) return;
    const bool matters = [&] {
        for (const auto* name : {"LockedHint", "Active"})
            if (changed.contains(QLatin1String(name)) || invalidated.contains(QLatin1String(name))) return true;
        return false;
    }();
    // A fresh look, whose answer is the news.
    if (matters) {
        const std::lock_guard lock(mutex_);
        ask(Clock::now());
    }
}

void LogindPresence::session_removed(const QString&, const QDBusObjectPath& path) {
    {
        const std::lock_guard lock(mutex_);
        if (path.path() != session_) return;
        // Found anew at the next look, which comes at once; away until then.
        session_.clear();
        answer_.reset();
        ask(Clock::now());
    }
    tell();
}

}  // namespace brevant
