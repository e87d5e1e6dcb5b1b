// Replays the seed corpus of the recovery readers' fuzzer (and any crash
// input saved beside it) through the fuzzer's own check.
#include <gtest/gtest.h>

#include <filesystem>

#include "corpus_replay.hpp"
// The fuzz target's check lives beside the fuzzer.
#include "../../../fuzz/ve_capsule_recovery_targets.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = brevant_fuzz::ve_capsule_recovery_fuzz;

const fs::path kCorpus =
    fs::path(BREVANT_TESTDATA_DIR) / ".." / "fuzz" / "corpus" / "ve_capsule_recovery";

using brevant_fuzz::read_corpus_file;

TEST(FuzzCorpus, VeCapsuleRecovery) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(entry.path());
        auto broken = brevant_fuzz::check_ve_capsule_recovery(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    EXPECT_GT(n, 0u);
    // The fixture's hint and payload are among the seeds, so the fuzzer
    // starts from bytes that read and recover.
    const auto hint = read_corpus_file(kCorpus / "hint_valid");
    const auto fixture_hint = rf::fixture().pieces[0].hint.to_canonical_bytes();
    EXPECT_TRUE(std::ranges::equal(crypto::ByteView(hint).subspan(1), fixture_hint));
    const auto payload = read_corpus_file(kCorpus / "payload_fixture");
    EXPECT_TRUE(
        std::ranges::equal(crypto::ByteView(payload).subspan(1), rf::fixture().payload_bytes));
    for (const char* name : {"payload_149_bytes", "payload_494_bytes", "payload_gated"}) {
        const auto b = read_corpus_file(kCorpus / name);
        EXPECT_TRUE(ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(
            crypto::ByteView(b).subspan(1)))
            << name;
    }
}

// The check itself catches a recovery fault: a secret that is not behind the
// target is reported.
TEST(FuzzCorpus, VeCapsuleRecoveryCheckCatchesAWrongSecret) {
    EXPECT_FALSE(rf::check_recovered(rf::fixture().secret));
    EXPECT_TRUE(rf::check_recovered(rf::fixture().secret + crypto::secp256k1::Scalar::one()));
}

}  // namespace
