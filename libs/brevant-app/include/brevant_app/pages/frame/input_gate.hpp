// When a window may take the person's keys and clicks. A window that just
// appeared, came forward or changed its page shows something the person
// hasn't seen yet: a key or click meant for what was there before (or for
// another program) must not act on it. So the gate shuts then, and opens
// once the person has paused for `wait`: every key pressed while it is
// shut is held and starts the wait again, so that typing that runs on
// through the change never reaches the window; a click while it is shut is
// held too, and waits the same.
//
// Times are on a clock that never goes back, in milliseconds.
#pragma once

#include <chrono>
#include <optional>

namespace brevant_app::pages::frame {

class InputGate {
public:
    static constexpr std::chrono::milliseconds kWait{500};

    explicit InputGate(std::chrono::milliseconds wait = kWait) : wait_(wait) {}

    // Shut from `now`: the window appeared, came forward or changed page.
    void shut(std::chrono::milliseconds now);
    // A key pressed at `now`: whether it may act. A held key shuts the gate
    // again from `now`.
    bool key(std::chrono::milliseconds now);
    // A click begun at `now`: whether it may act. Held, it shuts the gate
    // again from `now`, as a key does.
    bool press(std::chrono::milliseconds now);
    bool open(std::chrono::milliseconds now) const;
    // When it opens if nothing more is pressed; none before it was ever
    // shut (a window never shown takes nothing anyway).
    std::optional<std::chrono::milliseconds> opens_at() const noexcept { return opens_at_; }

private:
    std::chrono::milliseconds wait_;
    std::optional<std::chrono::milliseconds> opens_at_;
};

}  // namespace brevant_app::pages::frame
