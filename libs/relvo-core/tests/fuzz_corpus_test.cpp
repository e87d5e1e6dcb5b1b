// Replays the fuzzer's seed corpus (and any crash input saved beside it)
// through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relvo_core_targets.hpp"

namespace {

TEST(FuzzCorpus, RelvoCore) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relvo_core", brevant_fuzz::check_relvo_core), 0u);
}

// The seeds reach the accepting paths, so the fuzzer starts from records
// that read.
TEST(FuzzCorpus, SeedsRead) {
    const auto item = brevant_fuzz::read_corpus_file("relvo_core", "signed_item");
    EXPECT_TRUE(relvo_core::signed_::SignedItem::from_bytes(crypto::ByteView(item).subspan(1),
                                                            brevant_fuzz::kSignedBodyCap));
    const auto book = brevant_fuzz::read_corpus_file("relvo_core", "book");
    relvo_core::wire::Reader r(crypto::ByteView(book).subspan(1));
    auto read = relvo_core::names::Book::read(r);
    ASSERT_TRUE(read);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(read->names().size(), 2u);
    EXPECT_EQ(read->removed().size(), 1u);
}

}  // namespace
