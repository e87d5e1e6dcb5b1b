// Replays the seed corpora of the capsule and partial fuzzers (and any crash
// input saved beside them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "corpus_replay.hpp"
// The fuzz targets' checks live beside the fuzzers.
#include "../../../fuzz/ve_capsule_seal_targets.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus(const char* name) {
    return fs::path(BREVANT_TESTDATA_DIR) / ".." / "fuzz" / "corpus" / name;
}

using brevant_fuzz::read_corpus_file;

template <class Check>
std::size_t replay(const char* name, Check check) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(corpus(name))) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(entry.path());
        auto broken = check(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    return n;
}

TEST(FuzzCorpus, VeCapsule) {
    EXPECT_GT(replay("ve_capsule", brevant_fuzz::check_ve_capsule), 0u);
    // The fixture's own capsule is among the seeds, so the fuzzer starts
    // from bytes that verify.
    EXPECT_EQ(read_corpus_file(corpus("ve_capsule") / "valid"),
              brevant_fuzz::ve_capsule_fuzz::fixture().capsule_bytes);
}

TEST(FuzzCorpus, VeCapsulePartial) {
    EXPECT_GT(replay("ve_capsule_partial", brevant_fuzz::check_ve_capsule_partial), 0u);
    const auto& f = brevant_fuzz::ve_capsule_fuzz::fixture();
    for (const char* name : {"valid_0", "valid_1", "valid_2"}) {
        auto p = ve_capsule::opening::Partial::from_canonical_bytes(
            read_corpus_file(corpus("ve_capsule_partial") / name));
        ASSERT_TRUE(p) << name;
        EXPECT_TRUE(f.verified->verify_partial(*p)) << name;
    }
    // The check itself catches a partial whose weight no piece has: the
    // fixture's pieces verify, a partial made with another key is reported.
    const auto stranger = brevant_fuzz::ve_capsule_fuzz::fixture_key("stranger");
    crypto::DeterministicRandom rng(1);
    auto foreign = f.verified->contribute_for_gate(stranger, f.gate.public_key(), rng);
    const auto bytes = *foreign->to_canonical_bytes();
    EXPECT_TRUE(brevant_fuzz::check_ve_capsule_partial(bytes.data(), bytes.size()));
}

}  // namespace
