// Replays the fuzzer's seed corpus (and any crash input saved beside it)
// through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relvo_core_targets.hpp"
#include "relvo_history_targets.hpp"
#include "relvo_records_targets.hpp"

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

TEST(FuzzCorpus, RelvoHistory) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relvo_history", brevant_fuzz::check_relvo_history), 0u);
}

// Every seed of the chain records reads, so the fuzzer starts from the
// accepting paths of all four readers.
TEST(FuzzCorpus, ChainSeedsRead) {
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        switch (seed[0]) {
            case 0:
                return relvo_core::history::History::from_bytes(in).has_value();
            case 1:
                return relvo_core::forks::Proof::from_bytes(in).has_value();
            case 2: {
                relvo_core::history::HeadId head;
                std::copy_n(in.begin(), 32, head.begin());
                return relvo_core::rooms::RoomList::from_bytes(in.subspan(32), head).has_value();
            }
            default:
                return relvo_core::rooms::RollbackSet::from_bytes(in).has_value();
        }
    };
    EXPECT_GE(brevant_fuzz::accepted_seeds("relvo_history", reads), 9u);
}

TEST(FuzzCorpus, RelvoRecords) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relvo_records", brevant_fuzz::check_relvo_records), 0u);
}

// Each reader has a seed it accepts (a group record that checks at the
// fuzzer's head among them), so the fuzzer starts past the refusals.
TEST(FuzzCorpus, RecordSeedsRead) {
    namespace r = brevant_fuzz::records;
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        switch (seed[0]) {
            case 0:
                return relvo_core::SealedPassword::from_bytes(in).has_value();
            case 1: {
                relvo_core::wire::Reader reader(in);
                return relvo_core::head::SealProof::read(reader).has_value() && reader.at_end();
            }
            case 2:
                return relvo_core::head::GroupRecord::from_bytes_at(in, r::record_state())
                    .has_value();
            case 3:
                return relvo_core::saved::HeadRecord::from_bytes(in).has_value();
            default:
                return relvo_core::protocol::Unchecked::read(in).has_value();
        }
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("relvo_records", reads), 6u);
}

}  // namespace
