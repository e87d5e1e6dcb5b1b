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
        InputGate gate;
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

TEST(InputGate, OpenUntilFirstShut) {
    InputGate gate;
    EXPECT_TRUE(gate.open(milliseconds(0)));
    EXPECT_FALSE(gate.opens_at());
    gate.shut(milliseconds(10));
    EXPECT_FALSE(gate.open(milliseconds(509)));
    EXPECT_TRUE(gate.open(milliseconds(510)));
    EXPECT_EQ(gate.opens_at(), milliseconds(510));
}

// Input handled late, after the gate's own wait: judged by its stamp, on
// the stamp clock as it answered the window's reading (asked at 0 on the
// gate's clock, answered 1000 on the stamp clock, or just before that
// clock wraps), as long as the stamp isn't ahead of that clock's time.
TEST(InputGate, InputIsJudgedByItsStampWhenTheStampClockVouchesForIt) {
    struct Step {
        enum Kind { key, answer, shut } kind;
        int at;  // handled, on the gate's clock; for an answer, when asked
        std::optional<std::uint32_t> stamp;
        bool acts = false;
        std::optional<int> answered;  // for an answer, when it came
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    constexpr std::uint32_t wraps = 0xffff'ff00u;
    const std::vector<Case> cases = {
        {"pressed 50 ms after it came forward", {{Step::answer, 0, 1000}, {Step::key, 900, 1050, false}}},
        {"pressed before it came forward", {{Step::answer, 0, 1000}, {Step::key, 900, 900, false}}},
        {"pressed after the wait", {{Step::answer, 0, 1000}, {Step::key, 900, 1500, true}}},
        {"a held key starts the wait again from its stamp",
         {{Step::answer, 0, 1000}, {Step::key, 900, 1050, false}, {Step::key, 1500, 1549, false},
          {Step::key, 2100, 2049, true}}},
        {"unstamped: the gate's clock alone", {{Step::answer, 0, 1000}, {Step::key, 900, std::nullopt, true}}},
        {"no answer: the gate's clock alone", {{Step::key, 900, 5, true}}},
        {"an answer that comes late still counts",
         {{Step::key, 900, 1500, true}, {Step::answer, 0, 1000}, {Step::key, 950, 1050, false}}},
        {"across the clock's wrap, in the wait", {{Step::answer, 0, wraps}, {Step::key, 900, 0x0000'0010u, false}}},
        {"across the clock's wrap, after the wait", {{Step::answer, 0, wraps}, {Step::key, 900, 0x0000'0200u, true}}},
        // Nobody's press: the server can't have stamped it yet.
        {"stamped far ahead, after the wait, acts by the gate's clock",
         {{Step::answer, 0, 1000}, {Step::key, 900, 1000 + 10'000'000, true}, {Step::key, 950, 1950, true}}},
        {"stamped far ahead, in the wait, holds no longer than the gate's own wait",
         {{Step::answer, 0, 1000}, {Step::key, 100, 1000 + 10'000'000, false}, {Step::key, 600, 1600, true}}},
        {"stamped just past the reckoned time counts as ahead",
         {{Step::answer, 0, 1000}, {Step::key, 100, 1100 + 21, false}, {Step::key, 600, 1600, true}}},
        {"stamped within the clocks' rounding is believed",
         {{Step::answer, 0, 1000}, {Step::key, 100, 1100 + 20, false}, {Step::key, 600, 1600, false},
          {Step::key, 1200, 2200, true}}},
        // Asked at 0, answered 2000 on the gate's clock (a busy machine, a
        // stalled server): the stamp clock read 1000 or more when asked.
        {"a slow answer holds from when it was asked",
         {{Step::answer, 0, 3000, false, 2000}, {Step::key, 2100, 1600, true}, {Step::key, 2150, 1400, false}}},
        // An answer to an earlier reading, coming after a later one's, holds
        // no less than the later one does.
        {"an older answer after a newer one",
         {{Step::shut, 500}, {Step::answer, 500, 1500}, {Step::answer, 0, 900}, {Step::key, 1100, 1990, false}}},
        // Asked at 800 as another window shut: the stamp clock read 1000 as
        // this one shut, at 0.
        {"an answer asked after the shut holds from the shut, pressed after the wait",
         {{Step::answer, 800, 1800}, {Step::key, 1100, 2100, true}}},
        {"an answer asked after the shut holds from the shut, pressed in the wait",
         {{Step::answer, 800, 1800}, {Step::key, 1100, 1400, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputGate gate;
        gate.shut(milliseconds(0));
        for (const auto& step : c.steps) {
            if (step.kind == Step::answer) {
                std::optional<milliseconds> answered;
                if (step.answered) answered = milliseconds(*step.answered);
                gate.read({*step.stamp, milliseconds(step.at), std::nullopt, answered});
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

// Return (code 36) held down as the window came up, and other keys, by
// their codes; the stamp clock answered 1000 at 1 on the gate's clock.
TEST(InputGate, AKeyHeldAsTheWindowCameUpActsOnlyOnceLetGoAndPressedAgain) {
    constexpr unsigned kReturn = 36, kA = 38;
    struct Step {
        enum Kind { key, repeat, release } kind;
        int at;
        unsigned code;
        bool acts = false;
        std::optional<std::uint32_t> stamp;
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
        gate.read({1000, milliseconds(1), c.down});
        for (const auto& step : c.steps) {
            const milliseconds at(step.at);
            if (step.kind == Step::release) {
                gate.release(at, step.code, step.stamp);
                continue;
            }
            EXPECT_EQ(gate.key(at, {step.stamp, step.code, step.kind == Step::repeat}), step.acts) << step.at;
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
        gate.release(milliseconds(5), kReturn);
        gate.read({1000, milliseconds(1), down});
        EXPECT_TRUE(gate.key(milliseconds(600), {std::nullopt, kReturn}));
    }
    {
        // Pressed in the wait, after asking; the answer says nothing is
        // held: it is held all the same, and its repeats act on nothing.
        InputGate gate;
        gate.shut(milliseconds(0));
        EXPECT_FALSE(gate.key(milliseconds(5), {std::nullopt, kReturn}));
        gate.read({1000, milliseconds(1), InputGate::Keys()});
        EXPECT_FALSE(gate.key(milliseconds(700), {std::nullopt, kReturn}));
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
        gate.read({1000, milliseconds(0), InputGate::Keys()});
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
