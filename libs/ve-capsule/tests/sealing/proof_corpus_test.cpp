// Replays the proof reader's fuzz corpus (and any crash input saved beside
// it) through the fuzzer's own check.
#include <gtest/gtest.h>

#include <filesystem>

#include "corpus_replay.hpp"
// The fuzz target's check lives beside the fuzzer.
#include "../../../fuzz/ve_capsule_proof_target.hpp"

namespace {

namespace fs = std::filesystem;

using brevant_fuzz::read_corpus_file;

TEST(FuzzCorpus, VeCapsuleProof) {
    const fs::path dir =
        fs::path(BREVANT_TESTDATA_DIR) / ".." / "fuzz" / "corpus" / "ve_capsule_proof";
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(entry.path());
        auto broken = brevant_fuzz::check_ve_capsule_proof(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    EXPECT_GT(n, 0u);
    // The whole proof among the seeds reads, so the fuzzer starts past the
    // reader's first refusals.
    const auto valid = read_corpus_file(dir / "valid");
    EXPECT_TRUE(ve_capsule::assembly::Proof::from_canonical_bytes(valid));
}

// The check itself catches a reader fault: an accepted buffer of another
// length, or a refusal the reader never gives, would be reported.
TEST(FuzzCorpus, VeCapsuleProofCheckHoldsOnHandMadeInputs) {
    for (std::size_t size : {0u, 1u, 32u, 33u, 5362u, 5363u, 5364u, 6000u}) {
        const crypto::Bytes zeros(size, 0);
        EXPECT_FALSE(brevant_fuzz::check_ve_capsule_proof(zeros.data(), zeros.size())) << size;
        const crypto::Bytes twos(size, 2);
        EXPECT_FALSE(brevant_fuzz::check_ve_capsule_proof(twos.data(), twos.size())) << size;
    }
}

}  // namespace
