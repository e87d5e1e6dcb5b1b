// The gate's timing, by table: what a window shut at time 0 does with keys
// and clicks that come after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevant_app/pages/frame/input_gate.hpp"

namespace brevant_app::pages::frame {
namespace {

using std::chrono::milliseconds;

struct Input {
    enum Kind { key, press, shut } kind;
    int at;
    bool acts = false;
};

// Judged by the gate's own clock (a platform whose input the app stamps
// as it reads it).
TEST(InputGate, HoldsInputUntilThePersonPaused) {
    struct Case {
        std::string name;
        std::vector<Input> inputs;
    };
    const std::vector<Case> cases = {
        {"a key after the wait acts", {{Input::key, 500, true}}},
        {"a key in the wait is held", {{Input::key, 499, false}}},
        {"a held key starts the wait again",
         {{Input::key, 400, false}, {Input::key, 899, false}, {Input::key, 1399, true}}},
        // Typing into another program, a key every 60 ms, while the window
        // came forward, then Return: never reaches the window.
        {"typing through the change is held to its end",
         {{Input::key, 60, false},
          {Input::key, 120, false},
          {Input::key, 180, false},
          {Input::key, 240, false},
          {Input::key, 300, false},
          {Input::key, 360, false},
          {Input::key, 420, false},
          {Input::key, 480, false},
          {Input::key, 540, false},
          {Input::key, 600, false},
          {Input::key, 660, false}}},
        {"then a pause opens it", {{Input::key, 300, false}, {Input::key, 800, true}, {Input::key, 801, true}}},
        {"a click in the wait is held and waits as a key does",
         {{Input::press, 100, false}, {Input::press, 599, false}, {Input::press, 1099, true}}},
        {"a page changing shuts it again", {{Input::key, 600, true}, {Input::shut, 700}, {Input::key, 1100, false}}},
        {"an earlier shut doesn't open it sooner", {{Input::shut, 100}, {Input::shut, 50}, {Input::key, 599, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputGate gate(InputGate::Judge::own);
        gate.shut(milliseconds(0));
        for (const auto& input : c.inputs) {
            const milliseconds at(input.at);
            switch (input.kind) {
                case Input::shut: gate.shut(at); break;
                case Input::key: EXPECT_EQ(gate.key(at, {}), input.acts) << "at " << input.at; break;
                case Input::press: EXPECT_EQ(gate.press(at), input.acts) << "at " << input.at; break;
            }
        }
    }
}

TEST(InputGate, ByItsOwnClockOpenUntilFirstShut) {
    InputGate gate(InputGate::Judge::own);
    EXPECT_TRUE(gate.open(milliseconds(0)));
    EXPECT_FALSE(gate.opens_at());
    gate.shut(milliseconds(10));
    EXPECT_FALSE(gate.open(milliseconds(509)));
    EXPECT_TRUE(gate.open(milliseconds(510)));
    EXPECT_EQ(gate.opens_at(), milliseconds(510));
}

// Judged by the server: each shut owes a reading of the stamp clock taken
// once what shows is on screen (here: shut at 0 on the gate's clock,
// read 1000 on the stamp clock, asked at 0, or just before that clock
// wraps), and only a stamp the wait past the latest reading acts, however
// late or early the gate handles it. Nothing acts while the reading is
// owed.
TEST(InputGate, JudgedByTheServerOnlyAStampTheWaitPastTheReadingActs) {
    struct Step {
        enum Kind { key, answer, shut } kind;
        int at;  // handled, on the gate's clock; for an answer, when asked
        std::optional<std::uint32_t> stamp;
        bool acts = false;
        std::optional<int> answered{};  // for an answer, when it came
        std::uint64_t asked_for = 1;    // for an answer, the shut it was asked for
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    constexpr std::uint32_t wraps = 0xffff'ff00u;
    const std::vector<Case> cases = {
        {"pressed 50 ms after it came on screen", {{Step::answer, 0, 1000}, {Step::key, 900, 1050, false}}},
        {"pressed before it came on screen", {{Step::answer, 0, 1000}, {Step::key, 900, 900, false}}},
        {"pressed after the wait", {{Step::answer, 0, 1000}, {Step::key, 900, 1500, true}}},
        // A busy thread handles the press 5 s after the shut: the gate's
        // own clock says nothing.
        {"no reading yet: held however late it is handled",
         {{Step::key, 5000, 1600, false}, {Step::answer, 0, 1000}, {Step::key, 5001, 1601, true}}},
        {"handled late, pressed in the wait", {{Step::answer, 0, 1000}, {Step::key, 5000, 1050, false}}},
        {"a held key starts the wait again from its stamp",
         {{Step::answer, 0, 1000}, {Step::key, 900, 1050, false}, {Step::key, 1500, 1549, false},
          {Step::key, 2100, 2049, true}}},
        {"unstamped: held", {{Step::answer, 0, 1000}, {Step::key, 900, std::nullopt, false}}},
        {"across the clock's wrap, in the wait", {{Step::answer, 0, wraps}, {Step::key, 900, 0x0000'0010u, false}}},
        {"across the clock's wrap, after the wait", {{Step::answer, 0, wraps}, {Step::key, 900, 0x0000'0200u, true}}},
        // Moved, uncovered, a page changed: the next reading is owed.
        {"a reading for an earlier shut settles nothing",
         {{Step::shut, 100}, {Step::answer, 0, 1000}, {Step::key, 900, 1600, false},
          {Step::answer, 100, 1100, false, std::nullopt, 2}, {Step::key, 1200, 2150, true}}},
        {"a later reading holds from itself",
         {{Step::answer, 0, 1000}, {Step::shut, 300}, {Step::answer, 300, 1300, false, std::nullopt, 2},
          {Step::key, 900, 1700, false}, {Step::key, 1500, 2300, true}}},
        {"an older reading after a newer one opens nothing sooner",
         {{Step::shut, 500}, {Step::answer, 500, 1500, false, std::nullopt, 2}, {Step::answer, 0, 900},
          {Step::key, 1100, 1990, false}, {Step::key, 1600, 2500, true}}},
        // Nobody's press: the server can't have stamped it yet. Held, and
        // the gate moves no further for it.
        {"stamped far ahead: held, and the wait doesn't move",
         {{Step::answer, 0, 1000}, {Step::key, 900, 1000 + 10'000'000, false}, {Step::key, 950, 1950, true}}},
        {"stamped just past the reckoned time counts as ahead",
         {{Step::answer, 0, 1000}, {Step::key, 100, 1100 + 21, false}, {Step::key, 600, 1600, true}}},
        {"stamped within the clocks' rounding is believed",
         {{Step::answer, 0, 1000}, {Step::key, 100, 1100 + 20, false}, {Step::key, 600, 1600, false},
          {Step::key, 1200, 2200, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputGate gate;
        gate.shut(milliseconds(0));
        for (const auto& step : c.steps) {
            if (step.kind == Step::answer) {
                std::optional<milliseconds> answered;
                if (step.answered) answered = milliseconds(*step.answered);
                gate.read({*step.stamp, milliseconds(step.at), std::nullopt, answered, step.asked_for});
                continue;
            }
            if (step.kind == Step::shut) {
                gate.shut(milliseconds(step.at));
                continue;
            }
            EXPECT_EQ(gate.key(milliseconds(step.at), {step.stamp}), step.acts) << step.at;
        }
    }
}

// The stamp clock wraps every 2^32 ms (49.7 days) and its stamps compare
// only within half that: a window whose wait ended long ago still takes
// presses, and one shut again still waits, however long the app ran. The
// reading answered 1000 at 0 on the gate's clock; a press handled at t is
// stamped 1000 + t, as the clocks run at one pace.
TEST(InputGate, JudgedByTheServerItOpensAcrossAnyLengthOfTime) {
    constexpr std::int64_t half = std::int64_t{1} << 31, turn = std::int64_t{1} << 32;
    const auto stamp = [](std::int64_t at) { return static_cast<std::uint32_t>(1000 + at); };
    for (const std::int64_t later : {half - 400, half + 1000, turn - 300, turn + 1000, 3 * half + 7, 5 * turn}) {
        SCOPED_TRACE(later);
        InputGate gate;
        gate.shut(milliseconds(0));
        gate.read({1000, milliseconds(0), std::nullopt, std::nullopt, 1});
        EXPECT_TRUE(gate.press(milliseconds(later), stamp(later)));
        EXPECT_TRUE(gate.open(milliseconds(later)));
        // Shut then, read 20 ms on: held in the wait, open after it.
        gate.shut(milliseconds(later));
        gate.read({stamp(later + 20), milliseconds(later + 20), std::nullopt, std::nullopt, 2});
        EXPECT_FALSE(gate.open(milliseconds(later + 100)));
        EXPECT_FALSE(gate.press(milliseconds(later + 100), stamp(later + 100)));
        EXPECT_FALSE(gate.press(milliseconds(later + 550), stamp(later + 550)));
        EXPECT_TRUE(gate.press(milliseconds(later + 1100), stamp(later + 1100)));
        // Still nobody's press when stamped ahead of the clock.
        EXPECT_FALSE(gate.press(milliseconds(later + 1200), stamp(later + 1200 + 10'000'000)));
    }
}

// Something with no stamp (an accessible "Press") acts once the stamp
// clock, at the least it can read by the latest reading, is past the
// wait; never while a reading is owed.
TEST(InputGate, JudgedByTheServerAnUnstampedActionWaitsForTheLeastTheClockCanRead) {
    InputGate gate;
    gate.shut(milliseconds(0));
    EXPECT_FALSE(gate.open(milliseconds(10'000)));
    EXPECT_TRUE(gate.waiting());
    // Asked at 0, answered at 300 (a busy thread): the clock read 1000 by
    // 300 at the latest.
    gate.read({1000, milliseconds(0), std::nullopt, milliseconds(300), 1});
    EXPECT_FALSE(gate.waiting());
    EXPECT_FALSE(gate.open(milliseconds(799)));
    EXPECT_TRUE(gate.open(milliseconds(800)));
    gate.shut(milliseconds(900));
    EXPECT_FALSE(gate.open(milliseconds(10'000)));
    EXPECT_FALSE(gate.press(milliseconds(10'000), 12'000));
}

// Return (code 36) held down as the window came up, and other keys, by
// their codes; the stamp clock answered 1000 at 1 on the gate's clock, and
// a key handled at t is stamped 1000 + t unless said otherwise.
TEST(InputGate, AKeyHeldAsTheWindowCameUpActsOnlyOnceLetGoAndPressedAgain) {
    constexpr unsigned kReturn = 36, kA = 38;
    struct Step {
        enum Kind { key, repeat, release } kind;
        int at;
        unsigned code;
        bool acts = false;
        std::optional<std::uint32_t> stamp{};
    };
    struct Case {
        std::string name;
        InputGate::Keys down;
        std::vector<Step> steps;
    };
    InputGate::Keys return_down;
    return_down.set(kReturn);
    const std::vector<Case> cases = {
        {"its repeats, past the wait, act on nothing",
         return_down,
         {{Step::key, 580, kReturn}, {Step::key, 610, kReturn}, {Step::key, 2000, kReturn}}},
        {"let go and pressed again, it acts",
         return_down,
         {{Step::key, 580, kReturn}, {Step::release, 700, kReturn}, {Step::key, 800, kReturn, true}}},
        {"another key acts meanwhile", return_down, {{Step::key, 580, kReturn}, {Step::key, 600, kA, true}}},
        // Its release went to another window: one press more is taken for
        // a repeat.
        {"let go elsewhere, its second press acts",
         return_down,
         {{Step::key, 900, kReturn}, {Step::release, 950, kReturn}, {Step::key, 1000, kReturn, true}}},
        {"a key nobody held acts", {}, {{Step::key, 600, kReturn, true}}},
        {"a key held in the window repeats nothing",
         {},
         {{Step::key, 600, kA, true}, {Step::key, 1200, kA}, {Step::release, 1300, kA}, {Step::key, 1400, kA, true}}},
        {"a repeat the keyboard labels never acts, and starts no wait",
         {},
         {{Step::repeat, 600, kA}, {Step::key, 601, kReturn, true}}},
        // Repeats sent as a release and a press with one stamp, the
        // release taken for the key let go.
        {"a release and a press stamped together are a repeat",
         {},
         {{Step::key, 600, kA, true, 1600}, {Step::release, 1200, kA, false, 2200}, {Step::key, 1201, kA, false, 2200},
          {Step::release, 1230, kA, false, 2230}, {Step::key, 1231, kA, false, 2230},
          {Step::release, 1300, kA, false, 2300}, {Step::key, 1400, kA, true, 2400}}},
        {"so are those of a key held as the window came up",
         return_down,
         {{Step::release, 580, kReturn, false, 1580}, {Step::key, 581, kReturn, false, 1580},
          {Step::release, 1300, kReturn, false, 2300}, {Step::key, 1400, kReturn, true, 2400}}},
        {"a key held in the wait repeats nothing past it",
         {},
         {{Step::key, 100, kA}, {Step::key, 700, kA}, {Step::key, 1400, kA}, {Step::release, 1500, kA},
          {Step::key, 1600, kA, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputGate gate;
        gate.shut(milliseconds(0));
        gate.read({1000, milliseconds(1), c.down, std::nullopt, 1});
        for (const auto& step : c.steps) {
            const milliseconds at(step.at);
            const auto stamp = step.stamp.value_or(1000u + static_cast<std::uint32_t>(step.at));
            if (step.kind == Step::release) {
                gate.release(at, step.code, stamp);
                continue;
            }
            EXPECT_EQ(gate.key(at, {stamp, step.code, step.kind == Step::repeat}), step.acts) << step.at;
        }
    }
}

// The keys held, as the stamp clock said, against what the window saw
// itself after it asked: a key let go, or pressed, since counts as the
// window saw it.
TEST(InputGate, WhatTheWindowSawAfterAskingOutweighsTheAnswer) {
    constexpr unsigned kReturn = 36;
    InputGate::Keys down;
    down.set(kReturn);
    {
        InputGate gate;
        gate.shut(milliseconds(0));
        gate.release(milliseconds(5), kReturn, 1005);
        gate.read({1000, milliseconds(1), down, std::nullopt, 1});
        EXPECT_TRUE(gate.key(milliseconds(600), {1600, kReturn}));
    }
    {
        // Pressed in the wait, after asking; the answer says nothing is
        // held: it is held all the same, and its repeats act on nothing.
        InputGate gate;
        gate.shut(milliseconds(0));
        EXPECT_FALSE(gate.key(milliseconds(5), {1005, kReturn}));
        gate.read({1000, milliseconds(1), InputGate::Keys(), std::nullopt, 1});
        EXPECT_FALSE(gate.key(milliseconds(700), {1700, kReturn}));
    }
}

// A press passes the window as a shortcut, then as a key, then to each
// widget that doesn't take it: each time it gets the same answer, and only
// a press with a new stamp is another press (here, a repeat).
TEST(InputGate, TheSamePressJudgedAgainGetsTheSameAnswer) {
    constexpr unsigned kReturn = 36;
    for (const bool in_the_wait : {false, true}) {
        SCOPED_TRACE(in_the_wait ? "in the wait" : "after it");
        InputGate gate;
        gate.shut(milliseconds(0));
        gate.read({1000, milliseconds(0), InputGate::Keys(), std::nullopt, 1});
        const int at = in_the_wait ? 100 : 600;
        const InputGate::Key press{1000u + static_cast<std::uint32_t>(at), kReturn};
        EXPECT_EQ(gate.admits(milliseconds(at), press), !in_the_wait);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.key(milliseconds(at), press), !in_the_wait) << i;
        EXPECT_EQ(gate.opens_at(), milliseconds(in_the_wait ? 600 : 500));
        EXPECT_FALSE(gate.key(milliseconds(at + 30), {press.stamp.value() + 30, kReturn}));
    }
}

}  // namespace
}  // namespace brevant_app::pages::frame
