// The display text fuzzer's seeds replayed through its checks.
#include <gtest/gtest.h>

#include "app_text_targets.hpp"
#include "corpus_replay.hpp"

namespace {

TEST(FuzzCorpus, AppDisplayText) {
    EXPECT_GT(brevant_fuzz::replay_corpus("app_display_text", brevant_fuzz::check_display_text), 5u);
}

}  // namespace
