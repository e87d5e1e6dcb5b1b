// Replays the move fuzzer's seed corpus through its own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "moves_targets.hpp"

namespace {

TEST(FuzzCorpus, Moves) {
    EXPECT_GT(brevant_fuzz::replay_corpus("moves", brevant_fuzz::check_moves), 0u);
}

// A signed start, a body and a move that read, so the fuzzer starts from the
// accepting paths.
TEST(FuzzCorpus, MovesSeedsRead) {
    namespace moves = relvo_core::moves;
    const auto rest = [](const char* name) {
        auto seed = brevant_fuzz::read_corpus_file("moves", name);
        return crypto::Bytes(seed.begin() + 1, seed.end());
    };
    EXPECT_TRUE(moves::MoveStart::from_bytes(rest("start")));
    EXPECT_TRUE(moves::StartBody::read(rest("body")));
    EXPECT_TRUE(moves::Move::from_bytes(rest("done")));
}

}  // namespace
