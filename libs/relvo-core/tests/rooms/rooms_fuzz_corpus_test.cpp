// Replays the room readers' seed corpus through the fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "rooms_targets.hpp"

namespace {

TEST(FuzzCorpus, Rooms) {
    EXPECT_GT(brevant_fuzz::replay_corpus("rooms", brevant_fuzz::check_rooms), 0u);
}

// The move and notice seeds read, so the fuzzer starts from the accepting
// paths.
TEST(FuzzCorpus, RoomSeedsRead) {
    const auto move = brevant_fuzz::read_corpus_file("rooms", "move");
    EXPECT_TRUE(relvo_core::moves::Move::from_bytes(crypto::ByteView(move).subspan(1)));
    const auto notice = brevant_fuzz::read_corpus_file("rooms", "notice");
    relvo_core::wire::Reader r(crypto::ByteView(notice).subspan(1));
    EXPECT_TRUE(relvo_core::notice::Notice::read(r));
    EXPECT_TRUE(r.finish());
}

}  // namespace
