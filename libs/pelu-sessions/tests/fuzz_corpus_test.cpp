// Replays the ceremony-record fuzzers' seed corpora (and any crash input saved
// beside them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include "ceremony_records_targets.hpp"
#include "corpus_replay.hpp"
#include "founding_journal_targets.hpp"

namespace {

using brevant_fuzz::read_corpus_file;
using brevant_fuzz::replay_corpus;

}  // namespace

TEST(CeremonyFuzzCorpus, CeremonyRecords) {
    EXPECT_GT(replay_corpus("ceremony_records", brevant_fuzz::ceremony::check_ceremony_records),
              0u);
    // The seeds are accepted, so the fuzzer starts inside the readers.
    namespace rg = pelu_sessions::sessions::reconfigure_group;
    const auto wallet = read_corpus_file("ceremony_records", "fragment_batch_wallet");
    auto batch = rg::read_preparation_fragment_batch(crypto::ByteView(wallet).subspan(1));
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_TRUE(batch->wallet_material);
    const auto indefinite = read_corpus_file("ceremony_records", "indefinite");
    EXPECT_TRUE(pelu_sessions::sessions::founding::read_recovery_envelope(
        crypto::ByteView(indefinite).subspan(1)));
}

TEST(CeremonyFuzzCorpus, WalletSeedPayload) {
    EXPECT_GT(
        replay_corpus("wallet_seed_payload", brevant_fuzz::ceremony::check_wallet_seed_payload),
        0u);
    // The fuzzer's recipient opens the cross-check payload.
    const auto& r = brevant_fuzz::ceremony::wallet_recipient();
    const auto sealed = read_corpus_file("wallet_seed_payload", "sealed_fixed");
    auto list = pelu_sessions::wallet_seed_payload::open_wallet_seed_payload(
        r.secret, r.parent_state_id, r.logical_id, crypto::ByteView(sealed).subspan(1));
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(list->seeds().size(), 2u);
}

TEST(CeremonyFuzzCorpus, FoundingJournal) {
    EXPECT_GT(
        replay_corpus("founding_journal", brevant_fuzz::founding_journal::check_founding_journal),
        0u);
    // The sealed record is accepted, so the fuzzer starts past the checks.
    const auto record = read_corpus_file("founding_journal", "record");
    crypto::ByteReader in(record);
    const auto child = in.array<32>();
    const auto envelope = in.take(*in.u32_be());
    ASSERT_TRUE(child && envelope);
    EXPECT_TRUE(pelu_sessions::sessions::founding::validate_founding_journal_artifacts(
        *child, *envelope, in.rest(), {}));
}

// The checks catch a fault: hand-made inputs of every selector pass them.
TEST(CeremonyFuzzCorpus, ChecksHoldOnHandMadeInputs) {
    for (const char* h : {"", "00", "00a0", "03a1", "07ff", "05a1405f", "00c6c6a0", "06bf61ff"}) {
        const auto b = *crypto::from_hex(h);
        EXPECT_FALSE(brevant_fuzz::ceremony::check_ceremony_records(b.data(), b.size())) << h;
        EXPECT_FALSE(brevant_fuzz::ceremony::check_wallet_seed_payload(b.data(), b.size())) << h;
    }
}
