// Helpers shared by the tests of this library: reading the known-answer files,
// and the seed of the randomised agreement tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/testing.hpp"

namespace crypto::test {

using crypto::testing::hex;
using crypto::testing::read_testdata;

inline nlohmann::json read_json(const std::string& name) {
    return nlohmann::json::parse(read_testdata(name));
}

// The randomised agreement tests draw their inputs from streams fixed by
// BREVANT_TEST_SEED (decimal or 0x-hex; 0 when unset, which gives the inputs
// a plain run has always used). Setting another seed lets a long or nightly
// run try new inputs; a failure prints the seed that reproduces it.
inline std::uint64_t test_seed() {
    static const std::uint64_t seed = [] {
        const char* text = std::getenv("BREVANT_TEST_SEED");
        return text == nullptr ? 0 : std::strtoull(text, nullptr, 0);
    }();
    return seed;
}

inline std::string seed_note() {
    return "inputs from BREVANT_TEST_SEED=" + std::to_string(test_seed());
}

// The test's own stream `stream` under the run's seed.
inline DeterministicRandom seeded_random(std::uint64_t stream) {
    return DeterministicRandom(stream ^ (test_seed() * 0x9E3779B97F4A7C15ULL));
}

}  // namespace crypto::test

// A random source for one test's inputs; any failure in the scope names the
// seed that reproduces it.
#define BREVANT_SEEDED_RANDOM(var, stream)     \
    SCOPED_TRACE(::crypto::test::seed_note()); \
    ::crypto::DeterministicRandom var = ::crypto::test::seeded_random(stream)
