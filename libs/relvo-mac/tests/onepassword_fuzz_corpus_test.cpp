// Replays the seed corpus of the fuzzer of 1Password's output through the
// fuzzer's own checks.
#include <gtest/gtest.h>

#include "corpus_replay.hpp"
#include "onepassword_targets.hpp"

namespace {

// Both counts must be above zero, so the test fails if no seed was replayed or if no seed holds
// output that yields a token.
TEST(FuzzCorpus, OpOutput) {
    EXPECT_GT(brevant_fuzz::replay_corpus("op_output", brevant_fuzz::check_op_output), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds(
                  "op_output",
                  [](const crypto::Bytes& b) { return relvo_mac::onepassword::token_from(b).has_value(); }),
              0u);
}

}  // namespace

#include "accounts_targets.hpp"

namespace {

TEST(FuzzCorpus, AccountList) {
    EXPECT_GT(brevant_fuzz::replay_corpus("account_list", brevant_fuzz::check_account_list), 0u);
    EXPECT_GT(brevant_fuzz::accepted_seeds(
                  "account_list",
                  [](const crypto::Bytes& b) {
                      // The view borrows the seed's bytes without copying them and is used only
                      // while `b` lives.
                      auto got = relvo_mac::onepassword::Account::parse(
                          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
                      // A list that parses but names no account doesn't count, so some seed must
                      // get as far as a real entry.
                      return got.has_value() && !got->empty();
                  }),
              0u);
}

}  // namespace
