// Replays the panel readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "panel_targets.hpp"

namespace {

TEST(FuzzCorpus, Panel) {
    EXPECT_GT(brevant_fuzz::replay_corpus("panel", brevant_fuzz::check_panel), 0u);
}

// The accepting seeds are accepted, so the fuzzer starts from them.
TEST(FuzzCorpus, PanelSeedsRead) {
    const auto reference = brevant_fuzz::read_corpus_file("panel", "reference");
    EXPECT_TRUE(relvo_core::host::AskReference::from_bytes(crypto::ByteView(reference).subspan(1)));
    const auto signature = brevant_fuzz::read_corpus_file("panel", "signature");
    const crypto::ByteView in = crypto::ByteView(signature).subspan(1);
    const auto key = in.subspan(1, in[0]);
    const auto rest = in.subspan(1 + in[0]);
    EXPECT_TRUE(
        relvo_core::host::signed_by(key, rest.subspan(1 + rest[0]), rest.subspan(1, rest[0])));
}

}  // namespace
