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

using crypto::testing::seed_note;
using crypto::testing::test_seed;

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
