// Replays the successor-edge fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "successor_edge_targets.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
namespace cs = pelu_types::types::certified_state;

TEST(FuzzCorpus, SuccessorEdge) {
    EXPECT_GT(brevant_fuzz::replay_corpus("successor_edge", brevant_fuzz::check_successor_edge),
              0u);
}

// The seeds reach the deep paths: two edges that pass in full, and one whose
// only fault is that nobody attested it.
TEST(FuzzCorpus, SuccessorEdgeSeedsReachThePassingPaths) {
    const auto& parent = brevant_fuzz::successor_edge_parent();
    auto verify = [&](const char* name) {
        const auto bytes = brevant_fuzz::read_corpus_file("successor_edge", name);
        const auto cert = pelu_types::cbor::cbor_from_slice_with_max<cs::SuccessorCertificate>(
            bytes, "a successor certificate", 1 << 20);
        if (!cert) return "decode: " + cert.error().to_string();
        return pelu_propagation::test::error_text(
            ce::verify_successor_certificate_with_public_parent(*cert, parent.state));
    };
    EXPECT_EQ(verify("reconfigure"), "<ok>");
    EXPECT_EQ(verify("substitution"), "<ok>");
    EXPECT_EQ(verify("unattested"),
              "security violation (insufficient_attestations): required 3 certificate "
              "attestations, found 0");
}

}  // namespace
