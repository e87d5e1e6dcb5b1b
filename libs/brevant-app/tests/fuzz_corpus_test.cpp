/*
 * Replays the saved app_frame inputs through their check, and requires that at least one seed is a
 * frame the reader accepts.
 */
#include <gtest/gtest.h>

#include "app_frame_targets.hpp"
#include "corpus_replay.hpp"

namespace {

using brevant_fuzz::accepted_seeds;
using brevant_fuzz::replay_corpus;

TEST(FuzzCorpus, AppFrames) {
    EXPECT_GT(replay_corpus("app_frame", brevant_fuzz::check_app_frame), 0u);
    EXPECT_GT(accepted_seeds("app_frame",
                             [](const crypto::Bytes& b) { return brevant_app::helper::frames::read(b).has_value(); }),
              0u);
}

}  // namespace
