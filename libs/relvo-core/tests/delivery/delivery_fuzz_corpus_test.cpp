// Replays the delivery fuzzer's seed corpus (and any crash input saved beside
// it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relvo_delivery_targets.hpp"

namespace {

TEST(FuzzCorpus, RelvoDelivery) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relvo_delivery", brevant_fuzz::check_relvo_delivery),
              0u);
}

// The seeds read, so the fuzzer starts from the readers' accepting paths.
TEST(FuzzCorpus, DeliverySeedsRead) {
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        if (seed[0] % 2 == 0) return relvo_core::delivery::Bundle::from_bytes(in).has_value();
        return relvo_core::catchup::Sync::read(in).has_value();
    };
    EXPECT_GE(brevant_fuzz::accepted_seeds("relvo_delivery", reads), 4u);
}

}  // namespace
