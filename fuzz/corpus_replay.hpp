// Replays a fuzzer's seed corpus (and any crash input saved beside it)
// through the fuzzer's own check, for the tests of the library it fuzzes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace brevant_fuzz {

inline crypto::Bytes read_corpus_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file `name` of corpus/<corpus>/.
inline crypto::Bytes read_corpus_file(const std::string& corpus, const std::string& name) {
    return read_corpus_file(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / corpus / name);
}

// Every file of corpus/<name>/ through `check`; returns how many there were.
template <class Check>
std::size_t replay_corpus(const std::string& name, Check check) {
    const std::filesystem::path dir = std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / name;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_corpus_file(entry.path());
        auto broken = check(bytes.data(), bytes.size());
        EXPECT_FALSE(broken) << entry.path() << ": " << broken.value_or("");
        ++n;
    }
    return n;
}

// The seeds of corpus/<name>/ that `accepts` takes: a corpus of refusals
// only would leave the fuzzer far from the readers' accepting paths.
template <class Accepts>
std::size_t accepted_seeds(const std::string& name, Accepts accepts) {
    const std::filesystem::path dir = std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / name;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (accepts(read_corpus_file(entry.path()))) ++n;
    }
    return n;
}

}  // namespace brevant_fuzz
