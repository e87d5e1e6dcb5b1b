// Replays the seed corpus of the fuzzer of 1Password's output through the
// fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "onepassword_targets.hpp"

namespace {

TEST(FuzzCorpus, OpOutput) {
    EXPECT_GT(brevant_fuzz::replay_corpus("op_output", brevant_fuzz::check_op_output), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds(
                  "op_output",
                  [](const crypto::Bytes& b) { return relvo_mac::onepassword::token_from(b).has_value(); }),
              0u);
}

}  // namespace
