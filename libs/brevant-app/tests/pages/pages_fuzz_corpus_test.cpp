// The pages fuzzer's seeds (the helper's own view documents) replayed
// through its checks, and the step meter's heading at the edges of a
// 64-bit step number.
#include <gtest/gtest.h>

#include <limits>

#include "app_pages_targets.hpp"
#include "corpus_replay.hpp"

namespace {

TEST(FuzzCorpus, AppPages) {
    EXPECT_GT(brevant_fuzz::replay_corpus("app_pages", brevant_fuzz::check_app_pages), 0u);
    // The seeds are views the pages are computed from, not rejects.
    EXPECT_GT(brevant_fuzz::accepted_seeds("app_pages",
                                           [](const crypto::Bytes& b) {
                                               const auto frame = brevant_app::helper::frames::read(b);
                                               return frame && !frame->parts.empty() &&
                                                      brevant_app::view::GroupView::decode(frame->parts[0]);
                                           }),
              10u);
}

TEST(StepMeterHeading, CountsFromOneWithoutOverflow) {
    brevant_app::view::StepProgress progress;
    progress.steps.resize(3);
    const struct {
        std::int64_t now;
        std::string heading;
    } cases[] = {
        {-1, "STEP 0 OF 3"},
        {2, "STEP 3 OF 3"},
        {std::numeric_limits<std::int64_t>::max(), "STEP 9223372036854775808 OF 3"},
    };
    for (const auto& c : cases) {
        progress.now = c.now;
        EXPECT_EQ(brevant_app::pages::meter::StepMeter{progress}.heading(), c.heading) << c.now;
    }
}

}  // namespace
