// The gate's timing, by table: what a window shut at time 0 does with keys
// and clicks that come after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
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
                case Input::key: EXPECT_EQ(gate.key(at), input.acts) << "at " << input.at; break;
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
// the stamp clock read as the window came forward (at stamp 1000, or just
// before that clock wraps).
TEST(InputGate, InputStampedBeforeTheWindowCameForwardIsHeldHoweverLateItComes) {
    struct Case {
        std::string name;
        std::uint32_t shown;
        struct Key {
            int at;  // handled, on the gate's clock
            std::optional<std::uint32_t> stamp;
            bool acts;
        };
        std::vector<Key> keys;
    };
    const std::vector<Case> cases = {
        {"pressed 50 ms after it came forward", 1000, {{900, 1050, false}}},
        {"pressed before it came forward", 1000, {{900, 900, false}}},
        {"pressed after the wait", 1000, {{900, 1500, true}}},
        {"a held key starts the wait again from its stamp",
         1000,
         {{900, 1050, false}, {1500, 1549, false}, {2100, 2049, true}}},
        {"unstamped, once the clock is known", 1000, {{900, std::nullopt, false}}},
        {"across the clock's wrap, in the wait", 0xffff'ff00u, {{900, 0x0000'0010u, false}}},
        {"across the clock's wrap, after the wait", 0xffff'ff00u, {{900, 0x0000'0200u, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputGate gate;
        gate.shut(milliseconds(0), c.shown);
        for (const auto& key : c.keys) EXPECT_EQ(gate.key(milliseconds(key.at), key.stamp), key.acts) << key.at;
    }
    // Without the stamp clock, the gate's own clock alone.
    InputGate gate;
    gate.shut(milliseconds(0));
    EXPECT_TRUE(gate.key(milliseconds(900), 5));
}

}  // namespace
}  // namespace brevant_app::pages::frame
