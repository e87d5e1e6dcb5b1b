// Replays the arming-key fuzzer's seed corpus through the fuzzer's own check.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relvo_mac_key_targets.hpp"

namespace {

TEST(FuzzCorpus, ArmingKey) {
    EXPECT_GT(brevant_fuzz::replay_corpus("arming_key", brevant_fuzz::check_arming_key), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds(
                  "arming_key",
                  [](const crypto::Bytes& b) {
                      return relvo_mac::armed::SealingKey::from_x963(b).has_value();
                  }),
              0u);
}

}  // namespace
