// Replays the forward-share-package fuzzer's seed corpus (and any crash input
// saved beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corpus_replay.hpp"
#include "forward_share_package_targets.hpp"

namespace {

namespace ce = pelu_propagation::certified_edge;
using namespace pelu_propagation::test;

TEST(FuzzCorpus, ForwardSharePackage) {
    const auto& edge = brevant_fuzz::package_edge();
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh: the fixed edge's three
    // packages.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        for (const auto& [member, package] : edge.packages) {
            const auto bytes = must(pelu_types::cbor::cbor_to_vec(package));
            std::ofstream(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / "forward_share_package" /
                              ("member_" + std::to_string(member)),
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    EXPECT_GT(brevant_fuzz::replay_corpus("forward_share_package",
                                          brevant_fuzz::check_forward_share_package),
              0u);
}

// The seeds reach the deepest check the fuzzer runs: each passes the
// metadata-only check in full.
TEST(FuzzCorpus, ForwardSharePackageSeedsPassTheMetadataCheck) {
    const auto& edge = brevant_fuzz::package_edge();
    for (const char* name : {"member_1", "member_2", "member_4"}) {
        const auto bytes = brevant_fuzz::read_corpus_file("forward_share_package", name);
        const auto package = pelu_types::cbor::cbor_from_slice_with_max<cs::ForwardSharePackage>(
            bytes, "a forward-share package", 1 << 20);
        ASSERT_TRUE(package) << name;
        EXPECT_EQ(error_text(ce::verify_forward_share_package_for_activation_metadata_only(
                      edge.child, *package, keys_of({1, 2}))),
                  "<ok>")
            << name;
    }
}

}  // namespace
