// Replays the change readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "change_targets.hpp"
#include "corpus_replay.hpp"

namespace {

TEST(FuzzCorpus, Change) {
    EXPECT_GT(brevant_fuzz::replay_corpus("change", brevant_fuzz::check_change), 0u);
}

// The seeds made outside (in Python) read: two statements and two
// attestations.
TEST(FuzzCorpus, ChangeSeedsRead) {
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        if (seed[0] == 0) return relvo_core::change::ChangeStatement::from_payload(in).has_value();
        return relvo_core::change::read_attestation(in).has_value();
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("change", reads), 4u);
}

}  // namespace
