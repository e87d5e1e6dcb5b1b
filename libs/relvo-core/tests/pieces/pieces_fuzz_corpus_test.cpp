// Replays the piece readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "pieces_targets.hpp"

namespace {

TEST(FuzzCorpus, Pieces) {
    EXPECT_GT(brevant_fuzz::replay_corpus("pieces", brevant_fuzz::check_pieces), 0u);
}

// The manifest, request and manifest-frame seeds read, so the fuzzer starts
// from the accepting paths.
TEST(FuzzCorpus, PieceSeedsRead) {
    namespace p = relvo_core::pieces;
    const auto large = brevant_fuzz::read_corpus_file("pieces", "manifest_large");
    EXPECT_TRUE(p::Manifest::from_payload(crypto::ByteView(large).subspan(1), false));
    const auto small = brevant_fuzz::read_corpus_file("pieces", "manifest_small");
    EXPECT_TRUE(p::Manifest::from_payload(crypto::ByteView(small).subspan(1), true));
    const auto request = brevant_fuzz::read_corpus_file("pieces", "request");
    EXPECT_TRUE(p::read_request(crypto::ByteView(request).subspan(1)));
    const auto frame = brevant_fuzz::read_corpus_file("pieces", "frame_manifest");
    p::Transfers transfers(false);
    brevant_fuzz::AcceptAll accept;
    EXPECT_TRUE(transfers.receive(crypto::ByteView(frame).subspan(1), accept));
    EXPECT_EQ(transfers.open().size(), 1u);
}

}  // namespace
