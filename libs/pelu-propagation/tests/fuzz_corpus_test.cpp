// Replays the certified-edge fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "edge_fixture.hpp"
#include "pelu_propagation_targets.hpp"

namespace {

using brevant_fuzz::read_corpus_file;

TEST(FuzzCorpus, CertifiedEdge) {
    EXPECT_GT(brevant_fuzz::replay_corpus("certified_edge", brevant_fuzz::check_certified_edge),
              0u);
}

// The seeds reach the deep paths: the signature verifies against the fixed
// ring, the package passes the topology check against the fixed roster.
TEST(FuzzCorpus, SeedsReachThePassingPaths) {
    namespace ce = pelu_propagation::certified_edge;
    using pelu_propagation::auth_key_ring::AuthKeyRing;
    const auto signer = brevant_fuzz::edge_ring_signer().public_key().compressed();
    const auto ring = pelu_propagation::test::must(
        AuthKeyRing::create(std::span<const pelu_propagation::auth_key_ring::AuthKey>(&signer, 1)));
    EXPECT_TRUE(ring.verify_signature(signer, brevant_fuzz::edge_ring_message(),
                                      read_corpus_file("certified_edge", "signature")));

    const auto state = pelu_propagation::test::state_of(
        brevant_fuzz::edge_roster(), 2, read_corpus_file("certified_edge", "key_package"));
    EXPECT_TRUE(ce::verify_child_public_key_package_topology(state));
    EXPECT_TRUE(ce::verify_child_pkp_algebra_consistency(state));
}

}  // namespace
