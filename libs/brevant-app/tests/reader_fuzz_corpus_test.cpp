#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "reader_frames_targets.hpp"

namespace {

TEST(FuzzCorpus, ReaderFrames) {
    EXPECT_GT(brevant_fuzz::replay_corpus("reader_frames", brevant_fuzz::check_reader_frames), 0u);
    // Both kinds are among the seeds the reader takes.
    EXPECT_GE(brevant_fuzz::accepted_seeds(
                  "reader_frames",
                  [](const crypto::Bytes& b) { return brevant_app::local::reader::read_message(b).has_value(); }),
              3u);
}

}  // namespace
