// Replays the certified-edge fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "edge_fixture.hpp"
#include "pelu_propagation_targets.hpp"

namespace {

namespace fs = std::filesystem;

crypto::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path kCorpus = fs::path(BREVANT_FUZZ_CORPUS_DIR) / "certified_edge";

TEST(FuzzCorpus, CertifiedEdge) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        auto broken = brevant_fuzz::check_certified_edge(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    EXPECT_GT(n, 0u);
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
                                      read_file(kCorpus / "signature")));

    const auto state = pelu_propagation::test::state_of(brevant_fuzz::edge_roster(), 2,
                                                        read_file(kCorpus / "key_package"));
    EXPECT_TRUE(ce::verify_child_public_key_package_topology(state));
    EXPECT_TRUE(ce::verify_child_pkp_algebra_consistency(state));
}

}  // namespace
