// Replays the admission fuzzers' seed corpora (and any crash input saved
// beside them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <string>

#include "admission_targets.hpp"
#include "corpus_replay.hpp"

namespace {

using brevant_fuzz::read_corpus_file;
using brevant_fuzz::replay_corpus;

TEST(FuzzCorpus, FoundingTranscript) {
    EXPECT_GT(replay_corpus("founding_transcript", brevant_fuzz::check_founding_transcript), 0u);
    // The seeds reach past the reader's first checks: the genuine ones are accepted.
    for (const char* name : {"flat_pre", "flat_final", "ve_capsule_dormant"}) {
        const auto bytes = read_corpus_file("founding_transcript", name);
        EXPECT_TRUE(
            pelu_admission::transcript::FoundingSetupTranscript::from_canonical_bytes(bytes))
            << name;
    }
}

TEST(FuzzCorpus, AdmissionMessage) {
    EXPECT_GT(replay_corpus("admission_message", brevant_fuzz::check_admission_message), 0u);
    for (const char* name : {"context", "commitment", "commit_set", "reveal", "reveal_set",
                             "consent", "setup_commit"}) {
        const auto bytes = read_corpus_file("admission_message", name);
        EXPECT_TRUE(pelu_admission::exchange::AdmissionMessage::from_bytes(bytes)) << name;
    }
}

// The checks themselves catch a fault: an error outside the documented set,
// or accepted bytes that are not the writer's, are reported.
TEST(FuzzCorpus, ChecksHoldOnHandMadeInputs) {
    for (const char* h : {"", "04", "0400000014", "01", "02", "03ffffffff", "0600", "07"}) {
        const auto b = *crypto::from_hex(h);
        EXPECT_FALSE(brevant_fuzz::check_founding_transcript(b.data(), b.size())) << h;
        EXPECT_FALSE(brevant_fuzz::check_admission_message(b.data(), b.size())) << h;
    }
    using pelu_admission::AdmissionError;
    EXPECT_FALSE(brevant_fuzz::known_refusal(AdmissionError::mismatch("x"), true));
    EXPECT_FALSE(brevant_fuzz::known_refusal(AdmissionError::malformed("something else"), true));
    EXPECT_TRUE(brevant_fuzz::known_refusal(AdmissionError::truncated(), false));
    EXPECT_FALSE(brevant_fuzz::known_refusal(
        AdmissionError::malformed("founding setup transcript digest does not match"), false));
}

}  // namespace
