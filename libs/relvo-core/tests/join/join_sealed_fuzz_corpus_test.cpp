// Replays the seed corpus of the join's sealed frames through the fuzzer's
// own checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corpus_replay.hpp"
#include "join_sealed_targets.hpp"

namespace {

namespace js = brevant_fuzz::join_sealed;

const char* const kSeedNames[] = {"key", "name", "reveal", "binding", "recipient", "admission"};

// The good plaintext of each step, as the fuzzer's two ends make it.
crypto::Bytes good(js::Step step) {
    if (step == js::Admission) return js::AtJoiner{}.good();
    js::AtHost at;
    EXPECT_TRUE(at.reach(step));
    return at.good(step);
}

TEST(FuzzCorpus, JoinSealed) {
    // BREVANT_WRITE_CORPUS=1 writes the seeds afresh: each step's good frame.
    if (std::getenv("BREVANT_WRITE_CORPUS") != nullptr) {
        for (std::uint8_t s = 0; s < js::kSteps; ++s) {
            crypto::Bytes bytes{s};
            const auto plain = good(static_cast<js::Step>(s));
            bytes.insert(bytes.end(), plain.begin(), plain.end());
            std::ofstream(std::filesystem::path(BREVANT_FUZZ_CORPUS_DIR) / "join_sealed" / kSeedNames[s],
                          std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    EXPECT_GT(brevant_fuzz::replay_corpus("join_sealed", brevant_fuzz::check_join_sealed), 0u);
}

// Every seed is taken at its step, so the fuzzer starts past the refusals;
// and a byte changed in the reveal's nonce or the admission's member nonce
// is refused or changes the emoji.
TEST(FuzzCorpus, JoinSealedSeedsAreTaken) {
    for (std::uint8_t s = 0; s < js::kSteps; ++s) {
        SCOPED_TRACE(kSeedNames[s]);
        const auto seed = brevant_fuzz::read_corpus_file("join_sealed", kSeedNames[s]);
        ASSERT_FALSE(seed.empty());
        ASSERT_EQ(seed[0], s);
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        if (s == js::Admission) {
            js::AtJoiner at;
            EXPECT_TRUE(at.joiner.receive(at.seal(in), 0, js::device().member, at.own_rng));
            EXPECT_EQ(at.joiner.state(), 2);
        } else {
            js::AtHost at;
            ASSERT_TRUE(at.reach(static_cast<js::Step>(s)));
            EXPECT_TRUE(at.host.receive(at.seal(in)));
        }
    }

    auto reveal = good(js::Reveal);
    reveal.back() ^= 1;
    js::AtHost host;
    ASSERT_TRUE(host.reach(js::Reveal));
    EXPECT_EQ(host.host.receive(host.seal(reveal)).error().debug_string(),
              R"(Pairing("the new device's nonce doesn't match its commitment"))");

    const auto emoji_of = [](const crypto::Bytes& admission) {
        js::AtJoiner at;
        EXPECT_TRUE(at.joiner.receive(at.seal(admission), 0, js::device().member, at.own_rng));
        return at.joiner.emoji().value();
    };
    auto other = good(js::Admission);
    other[2] ^= 1;  // the member's nonce
    EXPECT_NE(emoji_of(other), emoji_of(good(js::Admission)));
}

}  // namespace
