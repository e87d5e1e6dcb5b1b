// Replays the capsule-bytes fuzzer's seed corpus (and any crash input saved
// beside it) through the fuzzer's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corpus_replay.hpp"
// The fuzz targets' checks live beside the fuzzers.
#include "../../../fuzz/ve_capsule_targets.hpp"

namespace {

namespace fs = std::filesystem;

using brevant_fuzz::read_corpus_file;

TEST(FuzzCorpus, VeCapsuleCodec) {
    const fs::path dir =
        fs::path(BREVANT_TESTDATA_DIR) / ".." / "fuzz" / "corpus" / "ve_capsule_codec";
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(entry.path());
        auto broken = brevant_fuzz::check_ve_capsule_codec(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    EXPECT_GT(n, 0u);
}

}  // namespace
