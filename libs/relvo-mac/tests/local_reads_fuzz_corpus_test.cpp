// Replays the seed corpus of the reader service's fuzzer through the
// fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "local_reads_targets.hpp"

namespace {

TEST(FuzzCorpus, ReaderMessage) {
    EXPECT_GT(brevant_fuzz::replay_corpus("reader_message", brevant_fuzz::check_reader_message), 0u);
    const crypto::Bytes secret = brevant_fuzz::reader_secret();
    const std::vector<crypto::ByteView> claim{secret};
    const auto body = *relvo_mac::frames::body(relvo_mac::local::kClaim, claim);
    EXPECT_EQ(brevant_fuzz::accepted_seeds("reader_message", [&](const crypto::Bytes& b) { return b == body; }), 1u);
}

}  // namespace
