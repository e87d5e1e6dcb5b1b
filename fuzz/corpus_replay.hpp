// Replays a fuzzer's seed corpus (and any crash input saved beside it)
// through the fuzzer's own check, for the libraries' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace brevant_fuzz {

inline crypto::Bytes read_corpus_file(const std::string& corpus, const std::string& name) {
    std::ifstream in(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / corpus / name,
                     std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `check` on every file of the corpus; returns how many there were.
template <class Check>
std::size_t replay_corpus(const std::string& corpus, Check check) {
    const auto dir = std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / corpus;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(corpus, entry.path().filename().string());
        std::optional<std::string> broken = check(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    return n;
}

}  // namespace brevant_fuzz
