// The step meter drawn: its segments' fills and pulses, its titles'
// colours, its two-line form, and the one thing accessibility reads.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontInfo>
#include <QtTest/QTest>
#include <cmath>

#include "fakes.hpp"
#include "meter/meter.hpp"
#include "pixels.hpp"
#include "step_progress_steps.hpp"

namespace brevant::meter {
namespace {

namespace m = brevant_app::pages::theme;
using State = StepProgress::State;
using Name = StepProgress::Name;
using Count = StepProgress::Count;
using Unit = StepProgress::Unit;
using Work = StepProgress::Work;

using brevant_app::view::test::step;

// Builds a progress from its steps. `now` is the zero-based place of the current step, so 1 means
// the second, and nothing here checks it against the steps' own states: a caller keeps the two in
// agreement. Fields not set here keep their defaults.
StepProgress progress(std::vector<StepProgress::Step> steps, std::int64_t now,
                      Work work = Work::Adding) {
    StepProgress p;
    p.work = work;
    p.steps = std::move(steps);
    p.now = now;
    return p;
}

// A meter 360 wide, shown on paper.
struct Shown {
    StepMeter meter;
    // The height is asked of the meter for this very width, so a title that wraps gets its second
    // line's room before anything is drawn.
    explicit Shown(const StepProgress& p, int width = 360) : meter(p, 17) {
        meter.setPalette(theme::light_palette());
        meter.resize(width, meter.heightForWidth(width));
        meter.show();
    }
};

// The columns of a segment's middle row that are accent itself.
int accent_columns(const QImage& image, const QRectF& slot) {
    // Counts along one row only, from the left edge up to but not including the right, both cut to
    // whole pixels. Slot coordinates index the image directly, so this holds only when the grab
    // has one pixel for each widget unit.
    int n = 0;
    const int y = static_cast<int>(slot.center().y());
    for (int x = static_cast<int>(slot.left()); x < static_cast<int>(slot.right()); ++x)
        if (test::near(image.pixelColor(x, y), test::qc(m::accent), 3)) ++n;
    return n;
}

TEST(Meter, AStepUnderWayNeverShowsFull) {
    Shown shown(progress({step(Name::Approvals, State::Done),
                          step(Name::Sending, State::Now, Count{3, 3, Unit::Devices})},
                         1));
    const auto image = test::grab(shown.meter);
    const QRectF slot = shown.meter.slot(1);
    EXPECT_NEAR(accent_columns(image, slot), 0.99 * slot.width(), 1.0);
    // The rest of the slot is the faint track.
    EXPECT_TRUE(test::pixel_is(image, static_cast<int>(slot.right()) - 1,
                               static_cast<int>(slot.center().y()),
                               test::blend(m::accent, m::paper, 0.3)));
    // Column 3 lies in the first segment, which is Done and so drawn in ink, not accent. The
    // second slot's middle row serves for both, as the segments share one row.
    EXPECT_TRUE(test::pixel_is(image, 3, static_cast<int>(slot.center().y()), test::qc(m::ink)));
}

TEST(Meter, AFillEasesToItsNewShare) {
    const auto at = [](std::uint32_t done) {
        return progress({step(Name::Receiving, State::Now, Count{done, 4, Unit::Parts})}, 0);
    };
    Shown shown(at(1));
    const QRectF slot = shown.meter.slot(0);
    // Grabs afresh at each call, so every reading is of the fill as it stands at that moment of
    // the animation.
    const auto filled = [&] { return accent_columns(test::grab(shown.meter), slot); };
    EXPECT_NEAR(filled(), 0.25 * slot.width(), 1.0);
    shown.meter.set_progress(at(3));
    // It starts from where it was, not at the new share.
    EXPECT_LT(filled(), 0.5 * slot.width());
    // The wait runs the event loop, which the animation needs to advance, and ends as soon as the
    // fill is within a column of three quarters.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return std::abs(filled() - 0.75 * slot.width()) <= 1.0; }, 10000));
}

TEST(Meter, NothingToCountOrTryingAgainPulsesWithoutAFill) {
    // Two ways to have no share to show: a total of 0, which nothing can be divided by, and a step
    // marked as trying again, whose 1 of 2 must not appear as a half fill.
    for (const auto& s :
         {step(Name::Receiving, State::Now, Count{0, 0, Unit::Parts}),
          step(Name::AskingGroup, State::Now, Count{1, 2, Unit::Approvals}, true)}) {
        Shown shown(progress({s, step(Name::Opening, State::Ahead)}, 0));
        const auto image = test::grab(shown.meter);
        const QRectF slot = shown.meter.slot(0);
        // Reduce motion is on: the whole slot is accent at full strength.
        EXPECT_EQ(accent_columns(image, slot),
                  static_cast<int>(slot.right()) - static_cast<int>(slot.left()));
        EXPECT_TRUE(test::pixel_is(image, static_cast<int>(shown.meter.slot(1).center().x()),
                                   static_cast<int>(slot.center().y()), test::qc(m::rule)));
        // The setting changes while the meter is already on screen, and its pulse has to start
        // running without a new progress. It is put back afterwards because one fake serves the
        // whole run.
        test::motion().set(false);
        ASSERT_NE(shown.meter.pulse(), nullptr);
        EXPECT_EQ(shown.meter.pulse()->animation().state(), QAbstractAnimation::Running);
        test::motion().set(true);
    }
    // A finished meter has nothing to breathe; one under way again does,
    // at once.
    Shown finished(progress({step(Name::Approvals, State::Done)}, 0));
    EXPECT_EQ(finished.meter.pulse(), nullptr);
    // Changed before the new progress arrives, so the pulse made for it must follow a setting
    // already in force, not wait to hear of a change.
    test::motion().set(false);
    finished.meter.set_progress(
        progress({step(Name::Approvals, State::Done), step(Name::Opening, State::Now)}, 1));
    ASSERT_NE(finished.meter.pulse(), nullptr);
    EXPECT_EQ(finished.meter.pulse()->animation().state(), QAbstractAnimation::Running);
    test::motion().set(true);
}

TEST(Meter, TitlesInkUnlessAhead) {
    Shown shown(progress({step(Name::Approvals, State::Done), step(Name::Checking, State::Now),
                          step(Name::Opening, State::Ahead)},
                         1));
    const auto image = test::grab(shown.meter);
    const auto& lines = shown.meter.lines();
    // Stops the test here on a wrong count, since the loop below indexes three lines.
    ASSERT_EQ(lines.size(), 3u);
    const m::Colour expected[] = {m::ink, m::ink, m::muted};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(lines[i].one_line);
        EXPECT_TRUE(
            test::near(test::strongest(image, lines[i].title.toAlignedRect(), test::qc(m::paper)),
                       test::qc(expected[i]), 3))
            << "line " << i;
    }
}

// A 40-letter recipient is too long for one line at 360 wide. Each line picks its form by itself:
// the short second title stays on one line.
TEST(Meter, ALongStepTakesTwoLinesWhenNarrow) {
    auto sending = step(Name::Sending, State::Now);
    sending.to = std::string(40, 'n');
    Shown shown(progress({sending, step(Name::Checking, State::Ahead)}, 0));
    ASSERT_EQ(shown.meter.lines().size(), 2u);
    EXPECT_FALSE(shown.meter.lines()[0].one_line);
    EXPECT_TRUE(shown.meter.lines()[1].one_line);
    // The last line's bottom must fall inside the widget, which shows that the height counted the
    // first title's extra line.
    EXPECT_GE(shown.meter.height(), shown.meter.lines()[1].bounds.bottom());
}

TEST(Meter, AccessibilityReadsTheSummaryOnce) {
    Shown shown(progress(
        {step(Name::Approvals, State::Done),
         step(Name::AskingGroup, State::Now, Count{1, 2, Unit::Approvals}, false, {"Mac mini"}),
         step(Name::Opening, State::Ahead), step(Name::DevicesUpdated, State::Ahead)},
        1));
    auto* face = QAccessible::queryAccessibleInterface(&shown.meter);
    ASSERT_NE(face, nullptr);
    // The device's name sits between directional isolates (U+2066 and U+2069) inside the quotes,
    // so its own writing direction can't reorder the words around it.
    EXPECT_EQ(face->text(QAccessible::Name),
              "Step 2 of 4, Asking your group, 1 of 2 approvals, Waiting for \u201C\u2066Mac mini\u2069\u201D");
    EXPECT_EQ(face->childCount(), 0);
}

TEST(Meter, ProgressOrWaitingShowsTheMeterOnlyForItsWork) {
    const auto adding = progress({step(Name::Approvals, State::Now)}, 0, Work::Adding);
    const auto moving = progress({step(Name::SigningMove, State::Now)}, 0, Work::Moving);
    // Only Moving is accepted, so progress of other work and no progress at all must both end in
    // the waiting text.
    for (const auto& p : {std::optional<StepProgress>(adding), std::optional<StepProgress>()}) {
        ProgressOrWaiting shown(p, {Work::Moving}, "Waiting for your iPhone", 17);
        EXPECT_EQ(shown.meter(), nullptr);
        ASSERT_NE(shown.waiting(), nullptr);
        EXPECT_EQ(shown.waiting()->label().text(), "Waiting for your iPhone");
        EXPECT_EQ(shown.waiting()->label().font().pixelSize(), 15);
        // QFontInfo tells the font really in use, not the one asked for, so this fails if the
        // family wasn't loaded.
        EXPECT_EQ(QFontInfo(shown.waiting()->label().font()).family(), "Geist");
    }
    ProgressOrWaiting shown(moving, {Work::Moving}, "Waiting", 17);
    ASSERT_NE(shown.meter(), nullptr);
    EXPECT_EQ(shown.waiting(), nullptr);
    EXPECT_EQ(shown.meter()->size(), 17);
    // The same widget changes over in place: work it doesn't accept takes the meter away and
    // brings the waiting text.
    shown.set_progress(adding);
    EXPECT_EQ(shown.meter(), nullptr);
    ASSERT_NE(shown.waiting(), nullptr);
}

}  // namespace
}  // namespace brevant::meter
