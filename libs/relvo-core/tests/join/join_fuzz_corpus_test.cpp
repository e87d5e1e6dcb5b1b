// Replays the join readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "join_targets.hpp"

namespace {

TEST(FuzzCorpus, Join) {
    EXPECT_GT(brevant_fuzz::replay_corpus("join", brevant_fuzz::check_join), 0u);
}

// The seeds made outside (in Python) reach the readers' accepting paths: a
// member's hello, the member's first frame and a recipient statement.
TEST(FuzzCorpus, JoinSeedsRead) {
    namespace join = relvo_core::join;
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        crypto::DeterministicRandom rng(3);
        switch (seed[0]) {
            case 0: {
                auto joiner = join::Joiner::create(
                    join::Intro{.device_key = brevant_fuzz::join_readers::device().public_(),
                                .kind = relvo_core::names::DeviceKind::Approver,
                                .recovery = {},
                                .name = "seed",
                                .capsule_key = std::nullopt},
                    rng);
                return joiner.receive(in, 0, brevant_fuzz::join_readers::device(), rng).has_value();
            }
            case 1:
                return join::Host::create(brevant_fuzz::join_readers::device().public_(), rng)
                    .receive(in)
                    .has_value();
            default: {
                auto item = relvo_core::signed_::SignedItem::from_bytes(in, 65'536);
                return item && brevant_fuzz::join_readers::context().read(*item).has_value();
            }
        }
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("join", reads), 3u);
}

}  // namespace
