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
//
// A key or click is also judged by the time it was pressed, as its stamp
// says: a window's thread may handle input late (it was busy), and input
// pressed before the window came forward is held however late it is
// handled. Stamps are on the clock of whoever stamped the input (the X
// server's: 32 bits of milliseconds that wrap), not on the gate's own, so
// the two are never compared: the window tells the gate the stamp clock's
// time as it came forward, and input stamped before that plus `wait` is
// held. Without that time (a platform whose clock can't be read) only the
// gate's own clock judges.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brevant_app::pages::frame {

class InputGate {
public:
    static constexpr std::chrono::milliseconds kWait{500};

    explicit InputGate(std::chrono::milliseconds wait = kWait) : wait_(wait) {}

    // Shut from `now`: the window appeared, came forward or changed page;
    // `stamp_now` is the stamp clock's time then, when it could be read.
    void shut(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp_now = std::nullopt);
    // A key handled at `now`, stamped `stamp` (none: unstamped): whether it
    // may act. A held key shuts the gate again from `now` and from its
    // stamp.
    bool key(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp = std::nullopt);
    // A click begun at `now`: whether it may act. Held, it shuts the gate
    // again, as a key does.
    bool press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp = std::nullopt);
    bool open(std::chrono::milliseconds now) const;
    // Whether a key handled at `now`, stamped `stamp`, would act; changes
    // nothing.
    bool admits(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const;
    // When it opens if nothing more is pressed; none before it was ever
    // shut (a window never shown takes nothing anyway).
    std::optional<std::chrono::milliseconds> opens_at() const noexcept { return opens_at_; }

private:
    std::chrono::milliseconds wait_;
    std::optional<std::chrono::milliseconds> opens_at_;
    // On the stamp clock: input stamped before this is held.
    std::optional<std::uint32_t> stamp_opens_at_;
};

}  // namespace brevant_app::pages::frame
