// Replays the share-construction fuzzer's seed corpus (and any crash input
// saved beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "share_construction_targets.hpp"

namespace {

namespace rg = pelu_sessions::sessions::reconfigure_group;

TEST(ShareConstructionFuzzCorpus, Replay) {
    EXPECT_GT(brevant_fuzz::replay_corpus(
                  "share_construction", brevant_fuzz::share_construction::check_share_construction),
              0u);
    // The seeds reach past the readers: a commitment and a package that are
    // accepted, so the fuzzer starts inside the checks.
    const auto point =
        brevant_fuzz::read_corpus_file("share_construction", "commitment_compressed");
    EXPECT_TRUE(
        rg::read_split_partial_commitment_point("a_point", crypto::ByteView(point).subspan(1)));
    const auto bytes = brevant_fuzz::read_corpus_file("share_construction", "package_two_helpers");
    auto package = pelu_types::cbor::cbor_from_slice_with_max<
        pelu_types::types::certified_state::ForwardSharePackage>(crypto::ByteView(bytes).subspan(1),
                                                                 "forward-share package", 1 << 20);
    ASSERT_TRUE(package) << package.error().to_string();
    auto pieces = rg::ve_capsule_clean::package_recovery_pieces(*package);
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    EXPECT_EQ(pieces->size(), 2u);
}

}  // namespace
