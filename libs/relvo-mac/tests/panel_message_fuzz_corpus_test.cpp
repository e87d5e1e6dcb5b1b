// Replays the seed corpus of the panel's message fuzzer through the
// fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "panel_message_targets.hpp"

namespace {

TEST(FuzzCorpus, PanelMessage) {
    EXPECT_GT(brevant_fuzz::replay_corpus("panel_message", brevant_fuzz::check_panel_message), 0u);
    // The seeds reach every reader: inputs, local commands, armings and re-keys.
    namespace panel = relvo_mac::panel;
    EXPECT_GE(brevant_fuzz::accepted_seeds("panel_message", [](const crypto::Bytes& b) { return panel::input(b).has_value(); }), 11u);
    EXPECT_EQ(brevant_fuzz::accepted_seeds("panel_message", [](const crypto::Bytes& b) { return panel::local_input(b).has_value(); }), 3u);
    EXPECT_GE(brevant_fuzz::accepted_seeds("panel_message", [](const crypto::Bytes& b) {
                  return !b.empty() && b[0] == panel::kArming && panel::opened(b).has_value();
              }), 1u);
    EXPECT_EQ(brevant_fuzz::accepted_seeds("panel_message", [](const crypto::Bytes& b) {
                  auto f = relvo_mac::frames::fields(b);
                  return !b.empty() && b[0] == panel::kRekey && f && panel::heard(*f).has_value();
              }), 1u);
}

}  // namespace
