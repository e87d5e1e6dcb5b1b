// Presence from the person's display session as systemd-logind tells it
// (platform/logind.hpp): the session must be active and unlocked, and the
// time since the last input comes from IdleHint and IdleSinceHintMonotonic
// (0 while the session is not idle). The desktop sets IdleHint only after
// its own idle delay, so the watcher's minute may run longer here.
//
// The thread that draws never waits on the bus or on logind: a worker of
// this source's own holds a system-bus connection of its own
// (platform/system_bus.hpp, never Qt's D-Bus), asks logind and hears its
// signals, and the watcher's questions are answered at once from the
// worker's last answer. Each question asks the worker for a fresh look.
// logind answers at once; a look gets kLate for everything it asks of the
// bus, connecting included, and one still unanswered kLate after it was
// asked counts as away: the watcher reads it so at its next question, and
// hears of it when the late look ends. No timer of its own: an idle app
// wakes no more.
//
// What can't be seen counts as away: no bus, a bus that doesn't finish the
// handshake in time, no logind, no display session, a session that doesn't
// answer or lacks its state, and no answer yet. Each look tries again: a
// lost or refused connection is made anew (one that timed out only after
// the bus's back-off), and the display session is found anew once the one
// watched is gone.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "brevant_app/presence/presence.hpp"
#include "platform/logind.hpp"

namespace brevant {

class LogindPresence final : public QObject, public brevant_app::presence::PresenceSource {
public:
    // A look answered later than this, or not answered this long after it
    // was asked, is away.
    static constexpr std::chrono::milliseconds kLate{500};
    // The longest the worker reads logind's signals before it looks again
    // at what it is asked (a look, the end): a bus that sends without
    // pause keeps it no longer.
    static constexpr std::chrono::milliseconds kTurn{50};

    // On the system bus; made and used on the thread that draws.
    LogindPresence();
    ~LogindPresence() override;

    // True whenever the person's display session isn't seen open and
    // unlocked, or wasn't seen lately: the watcher then says away.
    std::optional<bool> locked() override;
    std::optional<double> idle_seconds() override;
    void on_lock_changed(std::function<void()> changed) override;

    // The display session watched; empty when there is none.
    QString session() const;
    // Whether a look is asked for or under way.
    bool looking() const;

private:
    using Clock = std::chrono::steady_clock;

    // Whether a look asked for is late at `now`. Under mutex_.
    bool late(Clock::time_point now) const;
    // The last answer, when it is still good at `now`. Under mutex_.
    std::optional<logind::Session> usable(Clock::time_point now) const;
    // Asks the worker for a fresh look. Under mutex_.
    void ask(Clock::time_point now);
    void wake();
    void tell();

    // The worker's.
    void work(std::stop_token stop);
    std::optional<logind::Session> look(logind::Bus& bus, Clock::time_point until);
    void subscribe(logind::Bus& bus);
    void properties_changed(sd_bus_message* signal);
    void session_removed(sd_bus_message* signal);

    mutable std::mutex mutex_;
    // Written to wake the worker: a look asked for, or the end.
    int wake_fd_ = -1;
    // A look asked for and not yet begun, and the one under way: since when.
    std::optional<Clock::time_point> asked_;
    std::optional<Clock::time_point> running_;
    bool answered_ = false;
    std::optional<logind::Session> answer_;
    QString session_;
    bool follow_ = false;

    // The thread that draws only.
    std::function<void()> changed_;
    // The state read for the lock, kept for the idle time asked next.
    std::optional<logind::Session> taken_;

    // The worker's only: the bus connection the signals are followed on.
    int subscribed_on_ = 0;
    // Last, so that it starts once the rest is made, and ends first.
    std::jthread worker_;
};

}  // namespace brevant
