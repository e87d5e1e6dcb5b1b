// Replays the pairing readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "pairing_frames_targets.hpp"

namespace {

TEST(FuzzCorpus, PairingFrames) {
    EXPECT_GT(brevant_fuzz::replay_corpus("pairing_frames", brevant_fuzz::check_pairing_frames),
              0u);
}

// The seeds, made by the writers themselves, read whole, so the fuzzer
// starts from every reader's accepting path: both introductions, the
// proposal, the sealed-password, the ready and the failed frame (with a
// reason this device knows and one it doesn't).
TEST(FuzzCorpus, PairingFrameSeedsRead) {
    namespace fixed = brevant_fuzz::pairing_frames;
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        switch (seed[0]) {
            case 0:
            case 1: {
                relvo_core::wire::Reader r(in);
                return relvo_core::pairing::read_intro(r, fixed::reader(seed[0] == 0))
                           .has_value() &&
                       r.at_end();
            }
            case 2:
                return relvo_core::pairing::read_proposal(in, fixed::reader(false)).has_value();
            case 3:
                return relvo_core::pairing::read_sealed(in).has_value();
            case 4:
                return relvo_core::pairing::read_ready(in).has_value();
            default:
                return relvo_core::pairing::read_failed(in).has_value();
        }
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("pairing_frames", reads), 7u);
}

}  // namespace
