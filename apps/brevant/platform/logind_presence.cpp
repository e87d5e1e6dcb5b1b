#include "platform/logind_presence.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace brevant {

namespace {

// What the watcher reads of a session: a change of it is news.
bool same(const std::optional<logind::Session>& a, const std::optional<logind::Session>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->active == b->active && a->locked == b->locked && a->idle == b->idle &&
           a->idle_since_us == b->idle_since_us;
}

}  // namespace

LogindPresence::LogindPresence()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      worker_([this](std::stop_token stop) { work(std::move(stop)); }) {}

LogindPresence::~LogindPresence() {
    // Asked to end; a look under way ends by its own deadline.
    worker_.request_stop();
    wake();
    worker_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void LogindPresence::wake() {
    const std::uint64_t one = 1;
    // Full only when woken more times than it can count: awake anyway.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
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
    if (asked_) return;
    asked_ = now;
    wake();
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
    const auto now = logind::monotonic_us();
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
    // Nothing to wake it with: away for good.
    if (wake_fd_ < 0) return;
    // Made, used and let go on this thread alone.
    logind::Bus bus;
    std::unique_lock lock(mutex_, std::defer_lock);
    for (;;) {
        // logind's signals, those read while a look waited on its answers
        // too.
        bus.process(Clock::now() + kTurn);
        lock.lock();
        if (stop.stop_requested()) return;
        if (!asked_) {
            lock.unlock();
            // A look asked for, the end, or logind's signals.
            pollfd waits[2] = {{wake_fd_, POLLIN, 0}, {bus.fd(), bus.events(), 0}};
            if (::poll(waits, waits[1].fd >= 0 ? 2 : 1, bus.timeout_ms()) < 0 && errno != EINTR) return;
            std::uint64_t woken = 0;
            [[maybe_unused]] const auto read = ::read(wake_fd_, &woken, sizeof woken);
            continue;
        }
        asked_.reset();
        const auto began = Clock::now();
        running_ = began;
        lock.unlock();
        auto seen = look(bus, began + kLate);
        lock.lock();
        running_.reset();
        // Late is away, whatever it said.
        if (Clock::now() - began > kLate) seen.reset();
        const bool news = !answered_ || !same(answer_, seen);
        answered_ = true;
        answer_ = std::move(seen);
        lock.unlock();
        if (news) QMetaObject::invokeMethod(this, [this] { tell(); }, Qt::QueuedConnection);
    }
}

std::optional<logind::Session> LogindPresence::look(logind::Bus& bus, Clock::time_point until) {
    if (!bus.connect(until)) return std::nullopt;
    QString watched;
    bool follow = false;
    {
        const std::lock_guard lock(mutex_);
        watched = session_;
        follow = follow_;
    }
    if (follow) subscribe(bus);
    if (!watched.isEmpty()) {
        auto session = logind::read_session(bus, watched, until);
        if (session) return std::move(*session);
        // Not answering now: away until it answers, the same session.
        if (session.error() != logind::ReadError::gone) return std::nullopt;
        const std::lock_guard lock(mutex_);
        if (session_ == watched) session_.clear();
    }
    auto found = logind::display_session(bus, ::getuid(), ::getpid(), until);
    if (!found || !*found) return std::nullopt;
    const std::lock_guard lock(mutex_);
    session_ = (*found)->path;
    return std::move(**found);
}

void LogindPresence::subscribe(logind::Bus& bus) {
    if (subscribed_on_ == bus.made()) return;
    // Any session's changes: the one watched may be another by the time
    // they come. Only its own count.
    const bool changes = bus.follow(nullptr, logind::kProperties, "PropertiesChanged",
                                    [this](sd_bus_message* signal) { properties_changed(signal); });
    const bool removals = bus.follow(logind::kManagerPath, logind::kManager, "SessionRemoved",
                                     [this](sd_bus_message* signal) { session_removed(signal); });
    if (changes && removals) subscribed_on_ = bus.made();
}

void LogindPresence::properties_changed(sd_bus_message* signal) {
    const char* path = sd_bus_message_get_path(signal);
    const char* interface = nullptr;
    if (path == nullptr || sd_bus_message_read(signal, "s", &interface) <= 0 ||
        std::string_view(interface) != logind::kSession)
        return;
    // The names of the properties changed (a{sv}), then of those only
    // said to have changed (as).
    bool matters = false;
    const auto named = [&](const char* name) {
        const std::string_view property(name);
        matters = matters || property == "LockedHint" || property == "Active";
    };
    if (sd_bus_message_enter_container(signal, 'a', "{sv}") <= 0) return;
    for (;;) {
        const int entry = sd_bus_message_enter_container(signal, 'e', "sv");
        if (entry <= 0) break;
        const char* name = nullptr;
        if (sd_bus_message_read(signal, "s", &name) <= 0 || sd_bus_message_skip(signal, "v") < 0 ||
            sd_bus_message_exit_container(signal) < 0)
            return;
        named(name);
    }
    if (sd_bus_message_exit_container(signal) < 0 || sd_bus_message_enter_container(signal, 'a', "s") <= 0) return;
    const char* name = nullptr;
    while (sd_bus_message_read(signal, "s", &name) > 0) named(name);
    // A fresh look, whose answer is the news.
    const std::lock_guard lock(mutex_);
    if (matters && session_ == QString::fromUtf8(path)) ask(Clock::now());
}

void LogindPresence::session_removed(sd_bus_message* signal) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(signal, "so", &id, &path) <= 0) return;
    {
        const std::lock_guard lock(mutex_);
        if (QString::fromUtf8(path) != session_) return;
        // Found anew at the next look, which comes at once; away until then.
        session_.clear();
        answer_.reset();
        ask(Clock::now());
    }
    QMetaObject::invokeMethod(this, [this] { tell(); }, Qt::QueuedConnection);
}

}  // namespace brevant
