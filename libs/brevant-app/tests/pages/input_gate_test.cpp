// The gate's timing, by table: what a window shut at time 0 does with keys
// and clicks that come after.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace brevant_app::pages::frame
