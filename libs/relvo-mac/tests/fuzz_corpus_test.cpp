// Replays the helper fuzzers' seed corpora (and any crash input saved
// beside them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relvo_mac_targets.hpp"

namespace {

using brevant_fuzz::accepted_seeds;
using brevant_fuzz::replay_corpus;

TEST(FuzzCorpus, HelperFrame) {
    // A result of zero fails, so a corpus with nothing to replay can't pass silently.
    EXPECT_GT(replay_corpus("helper_frame", brevant_fuzz::check_helper_frame), 0u);
    // At least one seed has to parse, or the corpus would exercise only the refusals.
    EXPECT_GT(accepted_seeds("helper_frame",
                             [](const crypto::Bytes& b) { return relvo_mac::frames::fields(b).has_value(); }),
              0u);
}

// The same two demands as for frames, with `arguments` deciding which seeds count as accepted.
TEST(FuzzCorpus, AgentRequest) {
    EXPECT_GT(replay_corpus("agent_request", brevant_fuzz::check_agent_request), 0u);
    EXPECT_GT(accepted_seeds("agent_request",
                             [](const crypto::Bytes& b) { return relvo_mac::ipc::arguments(b).has_value(); }),
              0u);
}

}  // namespace

namespace {

// Here a seed counts as accepted when `Parts::read` can load it.
TEST(FuzzCorpus, StateFile) {
    EXPECT_GT(brevant_fuzz::replay_corpus("state_file", brevant_fuzz::check_state_file), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds(
                  "state_file", [](const crypto::Bytes& b) { return relvo_mac::state::Parts::read(b).has_value(); }),
              0u);
}

}  // namespace
