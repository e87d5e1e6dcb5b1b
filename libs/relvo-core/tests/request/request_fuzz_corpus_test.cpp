// Replays the request readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "request_targets.hpp"

namespace {

TEST(FuzzCorpus, Request) {
    EXPECT_GT(brevant_fuzz::replay_corpus("request", brevant_fuzz::check_request_readers), 0u);
}

// The record seeds read and the command seeds parse, so the fuzzer starts
// from the accepting paths.
TEST(FuzzCorpus, RequestSeedsRead) {
    for (const char* name : {"request_item", "request_item_plain", "request_reference"}) {
        const auto seed = brevant_fuzz::read_corpus_file("request", name);
        relvo_core::wire::Reader r(crypto::ByteView(seed).subspan(1));
        EXPECT_TRUE(relvo_core::request::Request::decode(r)) << name;
        EXPECT_TRUE(r.at_end()) << name;
    }
    for (const char* name : {"parse_item", "parse_read"}) {
        const auto seed = brevant_fuzz::read_corpus_file("request", name);
        EXPECT_TRUE(
            relvo_core::action::parse(brevant_fuzz::arguments(crypto::ByteView(seed).subspan(1))))
            << name;
    }
}

}  // namespace
