// Replays the fuzzer's seed corpus (and any crash input saved beside it)
// through the fuzzer's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "relvo_core_targets.hpp"

namespace {

namespace fs = std::filesystem;

crypto::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path kCorpus = fs::path(BREVANT_FUZZ_CORPUS_DIR) / "relvo_core";

TEST(FuzzCorpus, RelvoCore) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        auto broken = brevant_fuzz::check_relvo_core(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    EXPECT_GT(n, 0u);
}

// The seeds reach the accepting paths, so the fuzzer starts from records
// that read.
TEST(FuzzCorpus, SeedsRead) {
    const auto item = read_file(kCorpus / "signed_item");
    EXPECT_TRUE(relvo_core::signed_::SignedItem::from_bytes(crypto::ByteView(item).subspan(1),
                                                            brevant_fuzz::kSignedBodyCap));
    const auto book = read_file(kCorpus / "book");
    relvo_core::wire::Reader r(crypto::ByteView(book).subspan(1));
    auto read = relvo_core::names::Book::read(r);
    ASSERT_TRUE(read);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(read->names().size(), 2u);
    EXPECT_EQ(read->removed().size(), 1u);
}

}  // namespace
