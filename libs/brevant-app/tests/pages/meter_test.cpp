/*
 * Checks the looks, widths, colours and choices behind the step meter as plain values, with
 * nothing drawn. Steps are built by one helper and handed to the meter's types, whose answers are
 * compared with tables or single expected numbers. The tests go from one segment, through the
 * parts of a step's line, to the choice between the meter and a waiting text. They share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "brevant_app/pages/meter/meter.hpp"
#include "step_progress_steps.hpp"

namespace brevant_app::pages::meter {
namespace {

using State = StepProgress::State;
using Count = StepProgress::Count;
using Unit = StepProgress::Unit;
using Look = Segment::Look;
using Work = StepProgress::Work;

// The name is the same for all steps, as the cases differ only in state, count and retrying.
StepProgress::Step step(State state, std::optional<Count> count = std::nullopt,
                        bool retrying = false) {
    return view::test::step(StepProgress::Name::AskingGroup, state, count, retrying);
}

TEST(Meter, SegmentLooks) {
    struct Row {
        StepProgress::Step step;
        Look look;
        double fraction;
    };
    // Only a step in progress can fill, by done over asked, so 1 of 2 gives 0.5. It pulses instead
    // when there is no count, when nothing is asked for, which would divide by zero, or while
    // retrying. The fraction stops at 0.99, as 3 of 3 shows, because only the Done state means
    // finished.
    const Row rows[] = {
        {step(State::Done), Look::Done, 0},
        {step(State::Done, Count{1, 2, Unit::Approvals}), Look::Done, 0},
        {step(State::Ahead), Look::Ahead, 0},
        {step(State::Now), Look::Pulsing, 0},
        {step(State::Now, Count{0, 0, Unit::Parts}), Look::Pulsing, 0},
        {step(State::Now, Count{1, 2, Unit::Approvals}, true), Look::Pulsing, 0},
        {step(State::Now, Count{0, 3, Unit::Devices}), Look::Filling, 0},
        {step(State::Now, Count{1, 2, Unit::Approvals}), Look::Filling, 0.5},
        {step(State::Now, Count{3, 3, Unit::Devices}), Look::Filling, 0.99},
        // More done than asked for still never shows full.
        {step(State::Now, Count{5, 3, Unit::Devices}), Look::Filling, 0.99},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Segment segment{rows[i].step};
        EXPECT_EQ(segment.look(), rows[i].look) << i;
        EXPECT_DOUBLE_EQ(segment.fraction(), rows[i].fraction) << i;
    }
    // The gaps between slots take 4 each: four slots leave 100 - 3 * 4 = 88, so 22 apiece.
    EXPECT_DOUBLE_EQ(slot_width(100, 4), 22);
    EXPECT_DOUBLE_EQ(slot_width(100, 1), 100);
    EXPECT_DOUBLE_EQ(slot_width(100, 0), 0);
    // Two gaps need 8 of a width of 2, and the negative rest becomes 0.
    EXPECT_DOUBLE_EQ(slot_width(2, 3), 0);
}

TEST(Meter, StepLineParts) {
    // Positions count from zero, and the text from one, padded to two digits.
    EXPECT_EQ(StepMeter::position(0), "01");
    EXPECT_EQ(StepMeter::position(9), "10");
    EXPECT_EQ(StepMeter::title_colour(State::Ahead), theme::muted);
    EXPECT_EQ(StepMeter::title_colour(State::Done), theme::ink);
    EXPECT_EQ(StepMeter::title_colour(State::Now), theme::ink);
    EXPECT_EQ(StepMeter::status_colour(State::Now), theme::ink);
    EXPECT_EQ(StepMeter::status_colour(State::Done), theme::muted);
    // The dot, and 7 after it the status when there is one.
    EXPECT_EQ(StepMeter::status_width(State::Now, true, 50), 65);
    EXPECT_EQ(StepMeter::status_width(State::Now, false, 0), 8);
    EXPECT_EQ(StepMeter::status_width(State::Done, true, 50), 50);
    EXPECT_EQ(StepMeter::status_width(State::Ahead, false, 0), 0);
    // 28 for the number, 14 of leader at least.
    EXPECT_TRUE(StepMeter::fits_one_line(200, 100, 58));
    EXPECT_FALSE(StepMeter::fits_one_line(200, 100, 58.5));
    const StepMeter meter{{}, 17};
    // The spacing is 0.6 of the size, 17 * 0.6 = 10.2, and the status is set 2 smaller than the
    // size.
    EXPECT_DOUBLE_EQ(meter.line_spacing(), 10.2);
    EXPECT_EQ(meter.status_type().size, 15);
}

TEST(Meter, ProgressOrWaitingShowsTheMeterOnlyForItsWork) {
    StepProgress adding;
    adding.work = Work::Adding;
    adding.steps = {step(State::Now)};
    StepProgress moving = adding;
    moving.work = Work::Moving;
    struct Row {
        std::optional<StepProgress> progress;
        bool meter;
    };
    // Only Moving is asked for below, so progress of other work counts the same as no progress.
    const Row rows[] = {{adding, false}, {std::nullopt, false}, {moving, true}};
    for (const auto& row : rows) {
        const ProgressOrWaiting p{row.progress, {Work::Moving}, "Waiting for your iPhone", 17};
        const auto shown = p.shown();
        // Must stop the test on a mismatch, as std::get on the wrong alternative throws.
        ASSERT_EQ(std::holds_alternative<StepMeter>(shown), row.meter);
        if (row.meter) {
            EXPECT_EQ(std::get<StepMeter>(shown).size, 17);
        } else {
            // The waiting text is 2 smaller than the size passed in, while the meter keeps the
            // full 17.
            EXPECT_EQ(std::get<theme::Waiting>(shown).size, 15);
            EXPECT_EQ(std::get<theme::Waiting>(shown).text, "Waiting for your iPhone");
        }
    }
}

}  // namespace
}  // namespace brevant_app::pages::meter
