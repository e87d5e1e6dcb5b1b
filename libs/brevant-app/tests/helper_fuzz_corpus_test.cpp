// Replays the seed corpora of the panel stream's and the socket replies'
// fuzzers (and any crash input saved beside them) through their checks.
#include <gtest/gtest.h>

#include "app_panel_targets.hpp"
#include "corpus_replay.hpp"

namespace {

using brevant_fuzz::accepted_seeds;
using brevant_fuzz::replay_corpus;

TEST(FuzzCorpus, AppPanelStream) {
    EXPECT_GT(replay_corpus("app_panel_stream", brevant_fuzz::check_app_panel_stream), 0u);
    // Seeds that reach a view, not only refusals.
    EXPECT_GT(accepted_seeds("app_panel_stream",
                             [](const crypto::Bytes& b) {
                                 const auto [bodies, too_large] =
                                     brevant_fuzz::app_panel_detail::messages(crypto::ByteView(b).subspan(1), 1 << 20);
                                 for (const auto& body : bodies)
                                     if (body && (*body)[0] == relvo_mac::panel::kView) return true;
                                 return false;
                             }),
              2u);
}

TEST(FuzzCorpus, AppSocketReplies) {
    EXPECT_GT(replay_corpus("app_socket_replies", brevant_fuzz::check_app_socket_replies), 0u);
    EXPECT_GT(accepted_seeds("app_socket_replies",
                             [](const crypto::Bytes& b) {
                                 auto socket = brevant_fuzz::app_panel_detail::replying(b);
                                 return socket && brevant_app::helper::SetupSession::adopt(std::move(*socket)).read();
                             }),
              2u);
}

}  // namespace
