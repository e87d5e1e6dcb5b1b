// When a window may take the person's keys and clicks. A window that just
// came on screen, moved, was uncovered, came forward or changed its page
// shows something the person hasn't seen yet: a key or click meant for
// what was there before (or for another program) must not act on it. So
// the gate shuts then, and opens once the person has paused for `wait`:
// every key pressed while it is shut is held and starts the wait again, so
// that typing that runs on through the change never reaches the window; a
// click while it is shut is held too, and waits the same.
//
// Which clock judges is the gate's `Judge`:
//
// - `server`: the clock that stamps the input (the X server's: 32 bits of
//   milliseconds that wrap), and no other. Each shut owes the gate a
//   reading of that clock taken once what the window shows is on screen
//   (`read`); until the reading for the latest shut has come, every key
//   and click is held, however late it is handled. A press acts only when
//   its stamp is `wait` or more past the latest reading, and past the
//   stamp of every press held since. The gate's own clock never opens it:
//   a window's thread that handles a press late (it was busy) judges it
//   by when it was pressed, not by when it got to it.
// - `own`: the gate's own clock alone, for a platform whose input the app
//   stamps as it reads it (there, when it was handled is when it was
//   pressed, as far as anyone can tell).
//
// Times on the gate's own clock never go back, in milliseconds; they keep
// track of keys, bound how far a stamp may run ahead, and tell which turn
// of the stamp clock a stamp is of, so that a wait ended long ago (the
// clock's stamps compare only within 24 days) stays ended.
//
// A key held down as the window shut acts on nothing: none of its presses
// (its repeats) counts until it has been let go and pressed again (its
// release may reach another window: its next press here is then taken for
// a repeat, and the one after acts). A press the keyboard repeats by
// itself never acts, and doesn't start the wait again (the person holding
// a key in the window still typed it once).
//
// A stamp ahead of the stamp clock's time, as the latest reading reckons
// it, is nobody's press: it is held, and moves the gate no further.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brevant_app::pages::frame {

class InputGate {
public:
    static constexpr std::chrono::milliseconds kWait{500};
    // How far a stamp may run ahead of the stamp clock's reckoned time and
    // still be believed: the clocks' rounding, and no more.
    static constexpr std::chrono::milliseconds kAhead{20};
    // What a window says while its gate waits for a reading: nothing the
    // person presses acts until it comes.
    static constexpr std::string_view kWaiting = "Waiting for the display. Clicks and keys wait until it answers.";

    enum class Judge { server, own };

    // Keys by their code (X's key codes: 8 to 255).
    using Keys = std::bitset<256>;

    // A reading of the stamp clock's.
    struct Reading {
        // Its time as it answered: at or after what the window shows came
        // on screen.
        std::uint32_t stamp = 0;
        // When it was asked, on the gate's clock: no later than it answered.
        std::chrono::milliseconds asked{0};
        // The keys held down as it answered, when it said.
        std::optional<Keys> down;
        // When the answer came, on the gate's clock (none: as asked): the
        // stamp clock read at least `stamp` then.
        std::optional<std::chrono::milliseconds> answered;
        // The shut it was asked for (`shuts()` as it was asked): it settles
        // the gate only when no shut came since.
        std::uint64_t shut = 0;
    };

    // A key pressed: stamped `stamp` (none: unstamped), its code (0 when
    // unknown), and whether the keyboard labelled it a repeat.
    struct Key {
        std::optional<std::uint32_t> stamp;
        unsigned code = 0;
        bool repeat = false;
    };

    explicit InputGate(Judge judge = Judge::server, std::chrono::milliseconds wait = kWait)
        : judge_(judge), wait_(wait) {
        pressed_at_.fill(std::chrono::milliseconds::min());
        released_at_.fill(std::chrono::milliseconds::min());
    }

    Judge judge() const noexcept { return judge_; }

    // Shut from `now`: what the window shows is new. Judged by the server,
    // it owes a reading from now on.
    void shut(std::chrono::milliseconds now);
    // How many times it shut: a reading asked now carries this.
    std::uint64_t shuts() const noexcept { return shuts_; }
    // A reading of the stamp clock's, for shut `reading.shut` or an
    // earlier one. Readings only ever hold the gate longer.
    void read(const Reading& reading);
    // Whether the reading for the latest shut is still owed: everything is
    // held meanwhile.
    bool waiting() const noexcept { return judge_ == Judge::server && settled_ < shuts_; }

    // A key pressed, handled at `now`: whether it may act. A key held when
    // it isn't a repeat starts the wait again, from its stamp.
    // The same press judged again (its code and stamp: it passes a window
    // as a shortcut, then as a key, then to each widget that doesn't take
    // it) gets the same answer and changes nothing.
    bool key(std::chrono::milliseconds now, const Key& key);
    // A key let go at `now`, stamped `stamp`. A keyboard that repeats a
    // held key may send a release and a press with one stamp: that press
    // is a repeat, however it is labelled.
    void release(std::chrono::milliseconds now, unsigned code, std::optional<std::uint32_t> stamp = std::nullopt);
    // A click begun at `now`, stamped `stamp`: whether it may act. Held, it
    // starts the wait again, as a key does.
    bool press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp = std::nullopt);
    // Whether the click would act; changes nothing.
    bool admits_press(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const {
        return admits_at(now, stamp);
    }
    // Whether the key would act; changes nothing.
    bool admits(std::chrono::milliseconds now, const Key& key) const;
    // Whether something with no stamp of its own (an accessible "Press")
    // may act at `now`: judged by the server, only once the stamp clock,
    // at the least it can read now by the latest reading, is past the
    // wait.
    bool open(std::chrono::milliseconds now) const;
    // On the gate's own clock: when it opens if nothing more is pressed;
    // none before it was ever shut (a window never shown takes nothing
    // anyway).
    std::optional<std::chrono::milliseconds> opens_at() const noexcept { return opens_at_; }
    // On the stamp clock: input stamped before this is held; none before
    // a reading came.
    std::optional<std::uint32_t> stamp_opens_at() const noexcept {
        if (!stamp_opens_at_) return std::nullopt;
        return static_cast<std::uint32_t>(*stamp_opens_at_);
    }

private:
    // The stamp clock's time, counted on from the first reading without
    // wrapping, that `stamp` stands for when handled at `now`: the one
    // nearest the time the latest reading reckons it is then. The two
    // clocks run at one pace, so this holds across any length of time.
    std::int64_t unwrapped(std::chrono::milliseconds now, std::uint32_t stamp) const;
    bool trusted(std::chrono::milliseconds now, std::uint32_t stamp) const;
    bool admits_at(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp) const;
    // The answer already given to this press, when it was judged before.
    std::optional<bool> judged(const Key& key) const;
    // Whether the press is one the keyboard repeated.
    bool repeated(const Key& key) const;
    void hold_from(std::chrono::milliseconds now, std::optional<std::uint32_t> stamp);
    void hold_stamps_from(std::int64_t opens);

    Judge judge_;
    std::chrono::milliseconds wait_;
    std::optional<std::chrono::milliseconds> opens_at_;
    std::uint64_t shuts_ = 0;
    // The latest shut a reading came for.
    std::uint64_t settled_ = 0;
    // Unwrapped, as `unwrapped` counts.
    std::optional<std::int64_t> stamp_opens_at_;
    // The latest reading (the one asked last), for reckoning the stamp
    // clock's time now, and its stamp unwrapped.
    std::optional<Reading> reading_;
    std::int64_t reading_at_ = 0;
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
