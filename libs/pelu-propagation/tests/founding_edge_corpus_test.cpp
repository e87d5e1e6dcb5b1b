// Replays the founding-edge fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corpus_replay.hpp"
#include "founding_edge_targets.hpp"
#include "founding_fixture.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

// The seeds: a flat founding, a ranked one, a capsule founding with a dormant
// member, and one whose key package holds the odd-Y key.
std::vector<std::pair<const char*, FoundingPlan>> seed_plans() {
    FoundingPlan ranked;
    ranked.live = {{1, 0}, {2, 0}, {3, 1}};
    FoundingPlan capsule;
    capsule.construction = "ve-capsule-secp256k1-v1";
    capsule.dormant = {{4, 1}};
    FoundingPlan odd;
    odd.odd_y_package = true;
    return {{"flat", {}}, {"ranked", ranked}, {"capsule", capsule}, {"odd_y", odd}};
}

TEST(FuzzCorpus, FoundingEdge) {
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        for (const auto& [name, plan] : seed_plans()) {
            const auto bytes = must(pelu_types::cbor::cbor_to_vec(assemble(plan).certificate));
            std::ofstream(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / "founding_edge" / name,
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    EXPECT_GT(brevant_fuzz::replay_corpus("founding_edge", brevant_fuzz::check_founding_edge), 0u);
}

// The seeds reach the deep paths: three foundings that pass in full, and
// one refused only at the group key.
TEST(FuzzCorpus, FoundingEdgeSeedsReachThePassingPaths) {
    auto verify = [](const char* name) {
        const auto bytes = brevant_fuzz::read_corpus_file("founding_edge", name);
        const auto cert = pelu_types::cbor::cbor_from_slice_with_max<cs::SuccessorCertificate>(
            bytes, "a founding certificate", 1 << 20);
        if (!cert) return "decode: " + cert.error().to_string();
        return error_text(ce::verify_founding_certificate(*cert));
    };
    EXPECT_EQ(verify("flat"), "<ok>");
    EXPECT_EQ(verify("ranked"), "<ok>");
    EXPECT_EQ(verify("capsule"), "<ok>");
    EXPECT_EQ(verify("odd_y"),
              "security violation (malicious_party): founding DKG constant commitments do not "
              "match the child group key");
}

}  // namespace
