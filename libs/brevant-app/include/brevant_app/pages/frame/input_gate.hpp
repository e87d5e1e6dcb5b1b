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
// A key held down as the window shut acts on nothing: none of its presses
// (its repeats) counts until it has been let go and pressed again (its
// release may reach another window: its next press here is then taken for
// a repeat, and the one after acts). A press the keyboard repeats by
// itself never acts, and doesn't start the wait again (the person holding
// a key in the window still typed it once).
//
// A key or click is also judged by the time it was pressed, as its stamp
// says: a window's thread may handle input late (it was busy), and input
// pressed before the window came forward is held however late it is
// handled. Stamps are on the clock of whoever stamped the input (the X
// server's: 32 bits of milliseconds that wrap), not on the gate's own. The
// window reads the stamp clock as it shuts, and hands the gate each answer
// (`read`) when it comes; until one has come, or when none comes, the
// gate's own clock alone judges, and nothing waits on the answer. A stamp
// ahead of the stamp clock's time, as the last answer reckons it, is
// nobody's press: the gate's own clock alone judges that input, and it
// moves the gate no further than its own clock does.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

namespace brevant_app::pages::frame {

class InputGate {
public:
    static constexpr std::chrono::milliseconds kWait{500};
    // How far a stamp may run ahead of the stamp clock's reckoned time and
    // still be believed: the clocks' rounding, and no more.
    static constexpr std::chrono::milliseconds kAhead{20};

    // Keys by their code (X's key codes: 8 to 255).
    using Keys = std::bitset<256>;

    // An answer of the stamp clock's.
    struct Reading {
        // Its time as it answered.
        std::uint32_t stamp = 0;
        // When it was asked, on the gate's clock: no later than it answered.
        std::chrono::milliseconds asked{0};
        // The keys held down as it answered, when it said.
        std::optional<Keys> down;
        // When the answer came, on the gate's clock (none: at once). The
        // clock's time when asked is at least its answer less the time the
        // answer took: a slow answer holds no press made after the wait.
        std::optional<std::chrono::milliseconds> answered;
    };

    // A key pressed: stamped `stamp` (none: unstamped), its code (0 when
    // unknown), and whether the keyboard labelled it a repeat.
    struct Key {
        std::optional<std::uint32_t> stamp;
        unsigned code = 0;
        bool repeat = false;
    };

    explicit InputGate(std::chrono::milliseconds wait = kWait) : wait_(wait) {
        pressed_at_.fill(std::chrono::milliseconds::min());
        released_at_.fill(std::chrono::milliseconds::min());
    }

    // Shut from `now`: the window appeared, came forward or changed page.
    void shut(std::chrono::milliseconds now);
    // An answer of the stamp clock's, asked at or after some shut. It holds
    // from the gate's last shut, as the stamp clock then read, however much
    // later it was asked (the answer may be to another window's reading).
    void read(const Reading& reading);
    // A key pressed, handled at `now`: whether it may act. A key held when
    // it isn't a repeat shuts the gate again, from `now` and from its stamp.
    // The same press judged again (its code and stamp: it passes a window
    // as a shortcut, then as a key, then to each widget that doesn't take
    // it) gets the same answer and changes nothing.
    bool key(std::chrono::milliseconds now, const Key& key);
    // A key let go at `now`, stamped `stamp`. A keyboard that repeats a
    // held key may send a release and a press with one stamp: that press
    // is a repeat, however it is labelled.
    void release(std::chrono::milliseconds now, unsigned code, std::optional<std::uint32_t> stamp = std::nullopt);
    // A click begun at `now`: whether it may act. Held, it shuts the gate
    // again, as a key does.
    bool press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp = std::nullopt);
    bool open(std::chrono::milliseconds now) const;
    // Whether the click would act; changes nothing.
    bool admits_press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const {
        return admits_at(now, stamp);
    }
    // Whether the key would act; changes nothing.
    bool admits(std::chrono::milliseconds now, const Key& key) const;
    // When it opens if nothing more is pressed; none before it was ever
    // shut (a window never shown takes nothing anyway).
    std::optional<std::chrono::milliseconds> opens_at() const noexcept { return opens_at_; }
    // On the stamp clock: input stamped before this is held; none before
    // an answer came.
    std::optional<std::uint32_t> stamp_opens_at() const noexcept { return stamp_opens_at_; }

private:
    bool trusted(std::chrono::milliseconds now, std::uint32_t stamp) const;
    bool admits_at(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const;
    // The answer already given to this press, when it was judged before.
    std::optional<bool> judged(const Key& key) const;
    // Whether the press is one the keyboard repeated.
    bool repeated(const Key& key) const;
    void hold_from(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp);

    std::chrono::milliseconds wait_;
    std::optional<std::chrono::milliseconds> opens_at_;
    // When it last shut, on the gate's clock.
    std::optional<std::chrono::milliseconds> shut_at_;
    std::optional<std::uint32_t> stamp_opens_at_;
    // The latest answer (the one asked last), for reckoning the stamp
    // clock's time now.
    std::optional<Reading> reading_;
    // Keys pressed in the window and not let go: a press of one again is
    // a repeat.
    Keys down_;
    // Keys held as the stamp clock last answered, not let go since.
    Keys held_before_;
    // When each key was last pressed and let go, on the gate's clock.
    std::array<std::chrono::milliseconds, 256> pressed_at_;
    // Each key's last press, by its stamp, and whether it acted.
    std::array<std::optional<std::uint32_t>, 256> pressed_stamp_{};
    std::array<std::optional<std::uint32_t>, 256> released_stamp_{};
    Keys acted_;
    std::array<std::chrono::milliseconds, 256> released_at_;
};

}  // namespace brevant_app::pages::frame
