// Replays the signing round fuzzer's seed corpus through its own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "signing_round_targets.hpp"

namespace {

TEST(FuzzCorpus, SigningRound) {
    EXPECT_GT(brevant_fuzz::replay_corpus("signing_round", brevant_fuzz::check_signing_round), 0u);
}

// Frames of both rounds read, so the fuzzer starts from the accepting path.
TEST(FuzzCorpus, SigningRoundSeedsRead) {
    using relvo_core::attempt::Frame;
    for (const char* name : {"round_one", "round_two"}) {
        const auto seed = brevant_fuzz::read_corpus_file("signing_round", name);
        auto frame = Frame::read(seed);
        ASSERT_TRUE(frame) << name;
        EXPECT_EQ(frame->seen.empty(), std::string_view(name) == "round_one");
    }
}

}  // namespace
