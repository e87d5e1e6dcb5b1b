#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "relay_frames_targets.hpp"
#include "relay_hello_targets.hpp"
#include "relay_store_targets.hpp"

namespace {

TEST(RelayFuzzCorpus, ReplaysThroughTheFuzzersChecks) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relay_frames", brevant_fuzz::check_relay_frames), 0u);
    // Some seeds must be frames the readers take, or the fuzzer starts far
    // from the accepting paths.
    EXPECT_GT(brevant_fuzz::accepted_seeds("relay_frames",
                                           [](const crypto::Bytes& b) {
                                               namespace f = relvo_relay::frames;
                                               return f::read_signer_auth(b) || f::read_token(b) ||
                                                      f::read_room_init(b) || f::read_move(b);
                                           }),
              0u);
}

TEST(RelayFuzzCorpus, ReplaysTheFirstBytesThroughTheFuzzersChecks) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relay_hello", brevant_fuzz::check_relay_hello), 0u);
    // Some seeds must be hellos the relay takes, or OpenSSL's reading of
    // them and the relay's check of the hello are never reached.
    EXPECT_GT(brevant_fuzz::accepted_seeds("relay_hello",
                                           [](const crypto::Bytes& b) {
                                               return relvo_relay::first_record(b).start == relvo_relay::HelloStart::Take;
                                           }),
              0u);
}

TEST(RelayFuzzCorpus, ReplaysStoredRowsThroughTheFuzzersChecks) {
    EXPECT_GT(brevant_fuzz::replay_corpus("relay_store_rows", brevant_fuzz::check_relay_store_rows), 0u);
    // Some seeds must be rows the reader takes, an init's and a move's.
    EXPECT_GE(brevant_fuzz::accepted_seeds("relay_store_rows",
                                           [](const crypto::Bytes& b) {
                                               const auto row = brevant_fuzz::split_stored_row(b);
                                               return row && relvo_relay::read_stored_room(row->id, row->output_key,
                                                                                           row->frame, row->maker);
                                           }),
              2u);
}

}  // namespace
