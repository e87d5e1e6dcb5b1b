// Replays the fuzzers' seed corpora through the fuzzers' own checks, and
// makes sure the seeds reach the deep paths (a successful open) so that the
// fuzzers start from there.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "pelu_envelope_targets.hpp"

namespace {

using brevant_fuzz::read_corpus_file;

TEST(FuzzCorpus, ReaderEnvelope) {
    EXPECT_GT(brevant_fuzz::replay_corpus("reader_envelope", brevant_fuzz::check_reader_envelope),
              0u);
    const auto& reader = brevant_fuzz::fuzz_reader();
    auto agree = [&](const crypto::p256::PublicKey& p) -> std::optional<crypto::SecretArray<32>> {
        auto x = reader.ecdh(p);
        if (!x) return std::nullopt;
        return std::move(*x);
    };
    for (const char* name : {"two_readers", "second_slot_empty_payload"}) {
        auto env = pelu_envelope::readers::ReaderEnvelope::from_bytes(
            read_corpus_file("reader_envelope", name));
        ASSERT_TRUE(env) << name;
        EXPECT_TRUE(env->open(reader.public_key().compressed(), agree)) << name;
    }
}

TEST(FuzzCorpus, V3Ciphertext) {
    EXPECT_GT(brevant_fuzz::replay_corpus("v3_ciphertext", brevant_fuzz::check_v3_ciphertext), 0u);
    for (const char* name : {"piece", "empty"})
        EXPECT_TRUE(pelu_envelope::p256_encryption::decrypt(
            read_corpus_file("v3_ciphertext", name), brevant_fuzz::fuzz_reader(),
            crypto::view(brevant_fuzz::kFuzzV3Context)))
            << name;
}

}  // namespace
