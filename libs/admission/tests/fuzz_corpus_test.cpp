// Replays the admission fuzzers' seed corpora (and any crash input saved
// beside them) through the fuzzers' own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "admission_targets.hpp"

namespace {

namespace fs = std::filesystem;

crypto::Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path corpus(const std::string& name) {
    return fs::path(BREVANT_FUZZ_CORPUS_DIR) / name;
}

template <class Check>
std::size_t replay(const std::string& name, Check check) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(corpus(name))) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        auto broken = check(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    return n;
}

TEST(FuzzCorpus, FoundingTranscript) {
    EXPECT_GT(replay("founding_transcript", brevant_fuzz::check_founding_transcript), 0u);
    // The seeds reach past the reader's first checks: the genuine ones are accepted.
    for (const char* name : {"flat_pre", "flat_final", "ve_capsule_dormant"}) {
        const auto bytes = read_file(corpus("founding_transcript") / name);
        EXPECT_TRUE(
            pelu_admission::transcript::FoundingSetupTranscript::from_canonical_bytes(bytes))
            << name;
    }
}

TEST(FuzzCorpus, AdmissionMessage) {
    EXPECT_GT(replay("admission_message", brevant_fuzz::check_admission_message), 0u);
    for (const char* name : {"context", "commitment", "commit_set", "reveal", "reveal_set",
                             "consent", "setup_commit"}) {
        const auto bytes = read_file(corpus("admission_message") / name);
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
