// The panel's progress values and a change's steps from its counts.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "member_device.hpp"
#include "relvo_core/device/progress/progress.hpp"

namespace relvo_core::test {
namespace {

namespace p = relvo_core::device::progress;
using p::State;

std::vector<State> states(const p::Progress& progress) {
    std::vector<State> out;
    for (const auto& s : progress.steps) out.push_back(s.state);
    return out;
}

TEST(Progress, AnIndexPastTheEndIsTheLastStep) {
    // Index 7 with three steps is brought down to 2, so the first two steps read as done and the
    // last as current.
    const auto at = p::Progress::at({p::Work::Kind::Moving, {}}, 2,
                                    {p::step::DevicesUpdated{}, p::step::SigningMove{},
                                     p::step::ConfirmingMove{}},
                                    7);
    EXPECT_EQ(at.now, 2u);
    EXPECT_EQ(at.attempt, 2u);
    EXPECT_EQ(states(at), (std::vector{State::Done, State::Done, State::Now}));
    auto copy = at;
    // Equality takes in the counts: a change of count alone makes two progress values differ.
    copy.count(2, {1, 3, p::Count::Unit::Devices});
    EXPECT_NE(copy, at);
    EXPECT_EQ(p::saturated(std::numeric_limits<std::size_t>::max()),
              std::numeric_limits<std::uint32_t>::max());
}

TEST(ProgressDeathTest, NoStepsStopsTheProgram) {
    // With no steps there is no last one to fall back on, so this ends the program instead of
    // returning a value.
    EXPECT_DEATH((void)p::Progress::at({}, 1, {}, 0), "a progress has at least one step");
}

TEST(Progress, AChangeShowsItsStageWithCounts) {
    device::Loaded host;
    auto device = host.device(0, 2);
    change::Progress counts;
    counts.counts = true;
    counts.of = 3;
    counts.done = 1;
    const p::Work work{p::Work::Kind::Contributing, crypto::Bytes(32, 7)};

    // All done: Checking is current, the steps before it full.
    counts.phase = 4;
    // Phase 4 still shows the step at index 3 as current. Naming a device to send to adds a fifth
    // step, which stays ahead.
    const auto done = device.change_progress(work, "Laptop", counts);
    EXPECT_EQ(done.now, 3u);
    EXPECT_EQ(states(done), (std::vector{State::Done, State::Done, State::Done, State::Now,
                                         State::Ahead}));
    using U = p::Count::Unit;
    // A step already passed shows the full number, 3 of 3, although done is 1; that figure belongs
    // to the current step.
    EXPECT_EQ(done.steps[0].count, (p::Count{3, 3, U::Approvals}));
    // This step has a count while it is current, as the last check shows, but none once passed.
    EXPECT_FALSE(done.steps[1].count.has_value());
    EXPECT_EQ(done.steps[2].count, (p::Count{3, 3, U::Devices}));
    EXPECT_EQ(done.steps[3].count, (p::Count{1, 3, U::Devices}));
    EXPECT_FALSE(done.steps[4].count.has_value());
    EXPECT_EQ(done.steps[4].name, p::StepName(p::step::Sending{"Laptop"}));
    // Every device through: n of n on Checking too.
    counts.done = 3;
    EXPECT_EQ(device.change_progress(work, "Laptop", counts).steps[3].count,
              (p::Count{3, 3, U::Devices}));
    // Back to 1 of 3, so the stages below can't be mistaken for full ones.
    counts.done = 1;

    // Stage 0 counts approvals and names whom it waits for.
    counts.phase = 0;
    counts.waiting = {fixture::group().key(1)};
    // Without a device to send to there is no sending step, which leaves four.
    const auto first = device.change_progress(work, std::nullopt, counts);
    EXPECT_EQ(first.steps.size(), 4u);
    EXPECT_EQ(first.steps[0].count, (p::Count{1, 3, U::Approvals}));
    // The keys waited for are shown by the names this device has for them.
    EXPECT_EQ(first.steps[0].waiting_for, std::vector<std::string>{device.name_of(fixture::group().key(1))});
    // Stage 1 counts devices.
    counts.phase = 1;
    EXPECT_EQ(device.change_progress(work, std::nullopt, counts).steps[1].count,
              (p::Count{1, 3, U::Devices}));
}

}  // namespace
}  // namespace relvo_core::test
