// Replays the fuzzer's seed corpus through the fuzzer's own check, and makes
// sure seeds reach a successful open so that the fuzzer starts from there.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "pelu_channel_targets.hpp"

namespace {

TEST(FuzzCorpus, ChannelMessage) {
    EXPECT_GT(brevant_fuzz::replay_corpus("channel_message", brevant_fuzz::check_channel_message),
              0u);
    using pelu_channel::envelope::Envelope;
    for (const char* name : {"first", "counter_5_epoch_3", "empty"}) {
        auto env =
            Envelope::from_exact_bytes(brevant_fuzz::read_corpus_file("channel_message", name));
        ASSERT_TRUE(env) << name;
        auto aad = Envelope::try_build_aad(env->payload.size(), env->epoch);
        auto cipher = brevant_fuzz::fuzz_cipher();
        EXPECT_TRUE(cipher.decrypt(env->payload, *aad, env->nonce)) << name;
    }
}

}  // namespace
