// Whether the person is at this computer: the session is not locked and
// there was input within the last minute. One watcher, owned by the panel
// model, reports the flag whenever it changes; the helper settles reads at
// the computer and the app asks to arm only while it is true.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "brevant_app/loop/loop.hpp"

namespace brevant_app::presence {

inline constexpr std::chrono::milliseconds kPollPeriod{5000};
// Input at least this many seconds ago no longer counts.
inline constexpr double kIdleLimit = 60.0;

// What the desktop tells of the session.
class PresenceSource {
public:
    virtual ~PresenceSource() = default;
    // The session's lock flag; none when the session says nothing of it.
    virtual std::optional<bool> locked() = 0;
    // Seconds since the last keyboard or pointer input; none when unknown.
    virtual std::optional<double> idle_seconds() = 0;
    // `changed` is called whenever the lock flag changes (on the loop's
    // thread, or on any thread: the watcher only posts work).
    virtual void on_lock_changed(std::function<void()> changed) = 0;
};

class Presence {
public:
    // `here` starts as one check.
    Presence(loop::Loop& loop, PresenceSource& source);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Called with the new value each time `here` changes.
    std::function<void(bool)> changed = [](bool) {};

    bool here() const noexcept { return here_; }
    bool started() const noexcept { return timer_.has_value(); }

    // Not locked (a session that says nothing of a lock counts as
    // unlocked) and input less than kIdleLimit seconds ago (no idle
    // information counts as input just now).
    bool check();

    // Once only: polls every kPollPeriod, follows the lock notifications,
    // and updates at once.
    void start();

private:
    void update();
    void poll();

    loop::Loop& loop_;
    PresenceSource& source_;
    bool here_;
    std::optional<loop::Timer> timer_;
    // The notifications may outlive this watcher: they hold it weakly.
    std::shared_ptr<Presence*> self_;
};

}  // namespace brevant_app::presence
