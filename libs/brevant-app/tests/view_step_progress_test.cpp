/*
 * Pins the exact text a list of progress steps turns into: titles, wire names, count texts,
 * statuses, headings and summaries. Tests build steps with the shared step() helper or with
 * counted(), then compare literal strings, mostly from tables of cases. Texts that depend on a
 * step's place in the list go through a StepProgress and an index; title() and status() are asked
 * of the step itself. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevant_app/view/step_progress.hpp"
#include "step_progress_steps.hpp"

namespace brevant_app::view {
namespace {

using Name = StepProgress::Name;
using State = StepProgress::State;
using Unit = StepProgress::Unit;
using Count = StepProgress::Count;
using Step = StepProgress::Step;

using test::step;

StepProgress of(std::vector<Step> steps) {
    StepProgress p;
    p.steps = std::move(steps);
    return p;
}

// Fixes the name to Receiving so that a case varies only in its numbers, unit and state. Inside
// the body, the parameter hides the of() helper above.
Step counted(std::uint32_t done, std::uint32_t of, Unit unit, State state = State::Now) {
    return step(Name::Receiving, state, Count{done, of, unit});
}

TEST(StepProgressWording, CountTexts) {
    struct Case {
        Step step;
        std::optional<std::string> text;
    };
    // Parts read as a rounded-down percentage capped at 99, so 5 of 5 gives 99%, as does a done
    // count above its total. The 4294967295 rows need arithmetic wider than 32 bits, since done is
    // scaled by 100. A total of zero cannot be divided by and falls back to words. Other units
    // keep their numbers, and the noun follows the total: 0 OF 1 APPROVAL. A retried step shows no
    // count.
    const Case cases[] = {
        {counted(5, 5, Unit::Parts), "99%"},
        {counted(1, 3, Unit::Parts), "33%"},
        {counted(2, 5, Unit::Parts), "40%"},
        // In floating point these read one less.
        {counted(29, 100, Unit::Parts), "29%"},
        {counted(57, 100, Unit::Parts), "57%"},
        {counted(58, 100, Unit::Parts), "58%"},
        {counted(29, 50, Unit::Parts), "58%"},
        {counted(99, 100, Unit::Parts), "99%"},
        {counted(4294967295u, 4294967295u, Unit::Parts), "99%"},
        {counted(4294967295u, 1, Unit::Parts), "99%"},
        {counted(0, 4294967295u, Unit::Parts), "0%"},
        {counted(0, 0, Unit::Parts), "0 OF 0 PARTS"},
        {counted(1, 1, Unit::Parts, State::Done), "99%"},
        {counted(1, 1, Unit::Devices), "1 OF 1 DEVICE"},
        {counted(2, 3, Unit::Approvals), "2 OF 3 APPROVALS"},
        {counted(0, 1, Unit::Approvals), "0 OF 1 APPROVAL"},
        {counted(3, 0, Unit::Devices), "3 OF 0 DEVICES"},
        {step(Name::Receiving, State::Now, Count{1, 2, Unit::Devices}, true), std::nullopt},
        {step(Name::Receiving, State::Now), std::nullopt},
    };
    for (const auto& c : cases) {
        // count_text() takes an index into a list, so the single step is wrapped and asked for at
        // 0.
        const auto progress = of({c.step});
        EXPECT_EQ(progress.count_text(0), c.text) << c.text.value_or("(none)");
    }
}

TEST(StepProgressWording, TitlesInTheNamesOrder) {
    const char* titles[] = {"Approvals",         "New keys",        "Sealing",
                            "Checking",          "Sending to \u201C\u2066Phone\u2069\u201D", "Waiting for your group",
                            "Receiving",         "Unlocking and checking", "Asking your group",
                            "Opening",           "Devices updated", "Signing the move",
                            "Confirming the move"};
    const char* wire[] = {"approvals", "newKeys",  "sealing",        "checking",    "sending",
                          "waitingForGroup", "receiving", "unlockingAndChecking", "askingGroup",
                          "opening",   "devicesUpdated", "signingMove", "confirmingMove"};
    // The cast ties both tables to the enum's numeric order: a name inserted or moved there shifts
    // the rows after it and fails here.
    for (int i = 0; i < 13; ++i) {
        Step s = step(static_cast<Name>(i), State::Now);
        // Set on every step, yet only the Sending title may show it. The isolate characters inside
        // its quotes keep a name's writing direction from reordering the words around it.
        s.to = "Phone";
        EXPECT_EQ(s.title(), titles[i]);
        EXPECT_EQ(wire_name(s.name), wire[i]);
    }
    Step sending = step(Name::Sending, State::Now);
    EXPECT_EQ(sending.title(), "Sending to the new device");
    // An empty recipient still counts as present, so the title quotes nothing instead of falling
    // back to the new device.
    sending.to = "";
    EXPECT_EQ(sending.title(), "Sending to \u201C\u2066\u2069\u201D");
}

TEST(StepProgressWording, Statuses) {
    struct Case {
        Step step;
        std::optional<std::string> status;
    };
    const std::vector<std::string> two = {"Phone", "Mac mini"};
    // The rows fix which fact wins. For a current step, a retry beats the names waited for, and
    // those beat the count. A finished step gives its bare count, without the unit, or else a word
    // chosen by its name. A step ahead has no status even when it carries all three.
    const Case cases[] = {
        {step(Name::Sending, State::Done), "Sent"},
        {step(Name::WaitingForGroup, State::Done), "Started"},
        {step(Name::Checking, State::Done), "Done"},
        {step(Name::Sending, State::Done, Count{3, 3, Unit::Devices}), "3 of 3"},
        {step(Name::Receiving, State::Now, Count{1, 1, Unit::Devices}, true, two), "Trying again"},
        {step(Name::Receiving, State::Now, Count{1, 2, Unit::Devices}, false, two), "Waiting for \u201C\u2066Phone\u2069\u201D and \u201C\u2066Mac mini\u2069\u201D"},
        {counted(1, 1, Unit::Devices), "1 of 1 device"},
        {counted(2, 3, Unit::Approvals), "2 of 3 approvals"},
        {step(Name::Opening, State::Now), std::nullopt},
        {step(Name::Opening, State::Ahead, Count{1, 2, Unit::Parts}, true, two), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.step.status(), c.status) << c.status.value_or("(none)");
}

TEST(StepProgressWording, NamesListsAndUnitWords) {
    EXPECT_EQ(names_list({}), "");
    EXPECT_EQ(names_list({"A"}), "A");
    EXPECT_EQ(names_list({"A", "B"}), "A and B");
    EXPECT_EQ(names_list({"A", "B", "C"}), "A, B, and C");
    EXPECT_EQ(names_list({"A", "B", "C", "D"}), "A, B, C, and D");
    EXPECT_EQ(count_phrase({1, 1, Unit::Devices}), "1 of 1 device");
    EXPECT_EQ(count_phrase({0, 2, Unit::Parts}), "0 of 2 parts");
    EXPECT_EQ(count_phrase({1, 1, Unit::Approvals}), "1 of 1 approval");
    // Zero takes the plural; only a total of one is singular.
    EXPECT_EQ(unit_word(Unit::Parts, 0), "parts");
}

TEST(StepProgressWording, HeadingsAndSummaries) {
    const StepProgress p = of({step(Name::Approvals, State::Done),
                               step(Name::AskingGroup, State::Now, Count{1, 2, Unit::Approvals}, false, {"Mac mini"}),
                               step(Name::Sending, State::Ahead, std::nullopt, true),
                               step(Name::Checking, State::Ahead)});
    // Headings add one to the index without checking its range, hence STEP 0 for -1 and STEP 1 OF
    // 0 for an empty list below.
    EXPECT_EQ(p.step_heading(1), "STEP 2 OF 4");
    EXPECT_EQ(p.step_heading(-1), "STEP 0 OF 4");
    // Unlike status(), which picks one fact, the summary lists the count and the names together.
    EXPECT_EQ(p.step_summary(1), "Step 2 of 4, Asking your group, 1 of 2 approvals, Waiting for \u201C\u2066Mac mini\u2069\u201D");
    EXPECT_EQ(p.step_summary(0), "Step 1 of 4, Approvals");
    // The state is not consulted: a step ahead that is retried says so.
    EXPECT_EQ(p.step_summary(2), "Step 3 of 4, Sending to the new device, Trying again");
    // The last index catches narrowing to 32 bits: the low half of 2^62 is zero, so a truncated
    // index would give the first step's summary instead of an empty text.
    for (std::int64_t outside : {std::int64_t{-1}, std::int64_t{4}, std::int64_t{1} << 62}) {
        EXPECT_EQ(p.step_summary(outside), "");
        EXPECT_EQ(p.count_text(outside), std::nullopt);
    }
    EXPECT_EQ(of({}).step_heading(0), "STEP 1 OF 0");
}

}  // namespace
}  // namespace brevant_app::view
