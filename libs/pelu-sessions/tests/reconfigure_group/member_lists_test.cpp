/*
 * Checks the helpers that turn keys and packages into the lists a reconfiguration works with:
 * ranked rosters, FROST identifiers and publication records. Entry i of a result must belong to
 * entry i of the input, so the key tests pass their keys in an order other than the one they were
 * made in. Missing ranks and empty input give defaults, not errors.
 */
#include "pelu_sessions/sessions/reconfigure_group/member_lists.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/sha256.hpp"
#include "pelu_dkg/identifier.hpp"
#include "test_util.hpp"

namespace pelu_sessions::sessions::reconfigure_group {
namespace {

using pelu_types::types::certified_state::ForwardShareFragment;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::share_rank::ShareRank;

TEST(MemberLists, RankedRosterTakesTheSharesRanksOrZero) {
    const auto m = test::members(3, 40);
    const AuthKey a = m[0].auth_key, b = m[1].auth_key, c = m[2].auth_key;
    const std::vector<AuthKey> keys = {b, c, a};

    KeyShare ranked;
    // The key c has no entry and so falls back to rank 0, while b shows that a recorded rank is
    // really read.
    ranked.party_ranks = std::vector<PartyRank>{{a, ShareRank(0)}, {b, ShareRank(1)}};
    EXPECT_EQ(ranked_roster(keys, ranked),
              (std::vector<PartyRank>{{b, ShareRank(1)}, {c, ShareRank(0)}, {a, ShareRank(0)}}));
    // A share without a ranked roster ranks nobody.
    const KeyShare flat;
    EXPECT_EQ(ranked_roster(keys, flat),
              (std::vector<PartyRank>{{b, ShareRank(0)}, {c, ShareRank(0)}, {a, ShareRank(0)}}));
}

TEST(MemberLists, FrostIdentifiersInKeyOrder) {
    const auto m = test::members(3, 41);
    // With the order 2, 0, 1, a helper that sorted by member index would fail the comparison
    // below.
    const std::vector<AuthKey> keys = {m[2].auth_key, m[0].auth_key, m[1].auth_key};
    auto ids = frost_identifiers(keys);
    ASSERT_TRUE(ids) << ids.error().to_string();
    ASSERT_EQ(ids->size(), 3u);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ((*ids)[i], *pelu_dkg::auth_key_to_identifier(keys[i])) << i;
    // No keys give an empty list, not an error.
    EXPECT_TRUE(frost_identifiers({})->empty());
}

TEST(MemberLists, PackagePublicationRecordsOnePerPackageInOrder) {
    const auto m = test::members(2, 42);
    const StateId parent(crypto::sha256("parent"));
    const StateId child(crypto::sha256("child"));
    std::vector<ForwardSharePackage> packages;
    for (const char* target : {"target two", "target one"}) {
        std::vector<ForwardShareFragment> fragments;
        for (const auto& helper : m)
            fragments.push_back(*ForwardShareFragment::new_with_recovery_hint(helper.auth_key,
                                                                              {1, 2, 3}, {4}, {5}));
        // Only the target identity differs between the two packages; the fingerprint, states,
        // fragments and last argument are the same.
        packages.push_back(*ForwardSharePackage::create(LogicalIdentityId(crypto::sha256(target)),
                                                        crypto::sha256("fingerprint"), parent,
                                                        child, std::move(fragments), {6}));
    }
    auto records = package_publication_records(packages, child);
    ASSERT_TRUE(records) << records.error().to_string();
    ASSERT_EQ(records->size(), 2u);
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const auto& r = (*records)[i];
        EXPECT_EQ(r.package_key.child_state_id, child);
        EXPECT_EQ(r.package_key.logical_identity_id, packages[i].target_identity_id());
        EXPECT_EQ(r.package_hash, *packages[i].package_hash());
        // Building a record stores nothing, so the flag starts out false.
        EXPECT_FALSE(r.durably_stored_locally);
    }
    // As the packages differ only in target, this shows that the hash covers it.
    EXPECT_NE((*records)[0].package_hash, (*records)[1].package_hash);
}

}  // namespace
}  // namespace pelu_sessions::sessions::reconfigure_group
