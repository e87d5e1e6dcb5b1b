// Replays the request path records' seed corpus through the fuzzer's own
// checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "request_path_targets.hpp"

namespace {

TEST(FuzzCorpus, RequestPath) {
    EXPECT_GT(brevant_fuzz::replay_corpus("request_path", brevant_fuzz::check_request_path), 0u);
}

// Every seed but the one with a byte too many reads, so the fuzzer starts
// from the accepting path of each reader.
TEST(FuzzCorpus, RequestPathSeedsRead) {
    namespace protocol = relvo_core::protocol;
    const auto reads = [](const crypto::Bytes& seed) {
        const crypto::ByteView in = crypto::ByteView(seed).subspan(1);
        relvo_core::wire::Reader r(in);
        switch (seed[0]) {
            case 0:
                return protocol::SignedRequest::from_bytes(in).has_value();
            case 1:
                return protocol::Start::read(r).has_value() && r.at_end();
            case 2:
                return protocol::Answer::read(r).has_value() && r.at_end();
            default:
                return protocol::Close::from_bytes(in).has_value();
        }
    };
    EXPECT_EQ(brevant_fuzz::accepted_seeds("request_path", reads), 8u);
}

}  // namespace
