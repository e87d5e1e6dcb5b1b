// Replays the recovery-descriptor fuzzer's seed corpus (and any crash input
// saved beside it) through the fuzzer's own check.
#include <gtest/gtest.h>

#include <string>

#include "corpus_replay.hpp"
#include "recovery_descriptor_targets.hpp"

namespace {

namespace rd = brevant_fuzz::recovery_descriptor;

TEST(FuzzCorpus, RecoveryDescriptor) {
    EXPECT_GT(brevant_fuzz::replay_corpus("recovery_descriptor", rd::check_recovery_public_data),
              0u);

    // The seeds reach every stage: the member's own data passes, and each
    // other seed is refused by the check it was made for.
    const auto& auth = rd::member_auth_key();
    for (const char* name : {"member", "member_large_epoch"}) {
        const auto bytes = brevant_fuzz::read_corpus_file("recovery_descriptor", name);
        auto ok = pelu_admission::recovery::validate_recovery_public_data(auth, bytes);
        EXPECT_TRUE(ok) << name << ": " << (ok ? "" : ok.error().to_string());
    }
    const std::pair<const char*, const char*> refused[] = {
        {"other_params", "validation error (params_hash)"},
        {"other_signer", "security violation (authentication)"},
        {"other_provenance_key",
         "validation error (provenance_key_id): recovery provenance_key_id is not the member's"},
        {"another_member", "validation error (recovery_capability.participant_id)"},
        {"mock_kind", "validation error ("},
        {"trailing", "serialization error ("},
    };
    for (const auto& [name, prefix] : refused) {
        const auto bytes = brevant_fuzz::read_corpus_file("recovery_descriptor", name);
        auto r = pelu_admission::recovery::validate_recovery_public_data(auth, bytes);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().to_string().starts_with(prefix))
            << name << ": " << r.error().to_string();
    }
}

}  // namespace
