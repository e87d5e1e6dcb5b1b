// Replays the signatures file fuzzer's seed corpus through its own check.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "signatures_targets.hpp"

namespace {

// Feeds the stored "signatures" seeds through the fuzzer's own check, then counts the ones
// Signatures::parse accepts; both counts must exceed zero, so neither an empty corpus nor one made
// only of rejected inputs can pass.
TEST(FuzzCorpus, Signatures) {
    EXPECT_GT(brevant_fuzz::replay_corpus("signatures", brevant_fuzz::check_signatures), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds("signatures",
                                           [](const crypto::Bytes& b) {
                                               const std::string text(b.begin(), b.end());
                                               return relvo_mac::onepassword::Signatures::parse(text).has_value();
                                           }),
              0u);
}

}  // namespace
