/*
 * Builds the two kinds of ranked key set and turns them into the weights that recombine a secret.
 * PartySet and SignerSet both take (auth key, rank) pairs with a threshold and refuse bad input;
 * PartySet sorts its members by key, SignerSet keeps the caller's order. The refusal tables
 * compare the full error text, and inputs that break several rules at once also pin which check
 * speaks first. The last tests pass ranked keys on to the Birkhoff code and compare its results
 * with a hand-solved case, Lagrange weights and the identifiers.
 */
#include <gtest/gtest.h>

#include <set>

#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "pelu_sessions/sessions/toolkit/birkhoff_coefficient.hpp"
#include "pelu_sessions/sessions/toolkit/party_set.hpp"
#include "pelu_sessions/sessions/toolkit/signer_set.hpp"
#include "pelu_types/session.hpp"
#include "quorix_core/frost.hpp"
#include "test_util.hpp"

namespace pelu_sessions::sessions {
namespace {

using party_set::PartySet;
using signer_set::SignerSet;
using test::error_of;
using test::not_a_point;
using test::tag;

TEST(PartySet, RefusalsInTheirOrder) {
    const auto m = test::members(12, 1);
    const auto k = [&](std::size_t i) { return m[i].auth_key; };
    // Sorted copies, to name the lower and higher keys of a pair.
    std::vector<AuthKey> sorted = {k(0), k(1)};
    // Which of two generated keys is lower isn't known beforehand. The rank case below passes the
    // higher key first with both ranks bad, so only a check that runs in key order names
    // sorted[0].
    std::sort(sorted.begin(), sorted.end());

    // One entry over the limit of ten, and no entry is a point, so an error about a key would mean
    // that parsing ran before the size check.
    std::vector<RankedKey> eleven;
    for (std::size_t i = 0; i < 11; ++i) eleven.emplace_back(not_a_point(std::uint8_t(i)), 0);

    struct Case {
        std::vector<RankedKey> entries;
        std::uint16_t t;
        std::string text;
    };
    // The repeated k(1) has ranks 0 and 1 and still counts as a duplicate: the key alone decides.
    // In the last case the sorted ranks are [1, 1], and rank[0] = 1 is above 0, so the group is
    // refused; [0, 1] would pass.
    const std::vector<Case> cases = {
        // The threshold is checked before anything about the members.
        {{{not_a_point(), 5}},
         1,
         "validation error (threshold): threshold must be >= 2 (expected >= 2, got 1)"},
        // Eleven entries fail on the size before any key is parsed.
        {eleven, 2,
         "validation error (party_set): group size 11 exceeds maximum 10 (expected <= 10, got 11)"},
        {{{k(0), 0}},
         2,
         "validation error (party_set): group size 1 is less than threshold 2 (expected >= 2, "
         "got 1)"},
        {{{k(0), 0}, {not_a_point(), 0}},
         2,
         "validation error (auth_key): invalid P-256 point for auth key " + tag(not_a_point()) +
             ": signature error (expected valid compressed P-256 point, got invalid point) "
             "[party " +
             tag(not_a_point()) + "]"},
        {{{k(1), 0}, {k(0), 0}, {k(1), 1}},
         2,
         "validation error (auth_keys): duplicate auth key " + tag(k(1)) +
             " (expected unique auth keys, got duplicate found) [party " + tag(k(1)) + "]"},
        // Ranks are looked at in key order.
        {{{sorted[1], 2}, {sorted[0], 2}},
         2,
         "validation error (party_set): party " + tag(sorted[0]) +
             " has rank 2 but maximum rank for threshold 2 is 1 (expected rank < 2, got rank 2) "
             "[party " +
             tag(sorted[0]) + "]"},
        {{{k(0), 1}, {k(1), 1}},
         2,
         "validation error (party_set): ranks [1, 1] violate Tassa authorization rule (expected "
         "sorted rank[i] <= i for all i, got ranks: [1, 1])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(PartySet::validate_and_build(c.entries, c.t)), c.text);
    }

    // A 0x00 prefix is no point either.
    AuthKey zero_prefix = k(2);
    zero_prefix[0] = 0x00;
    // Only the start of the message is looked for here. The key is a real one apart from its
    // prefix, so nothing but the first byte can cause the refusal.
    EXPECT_NE(error_of(PartySet::validate_and_build(
                           std::vector<RankedKey>{{k(0), 0}, {zero_prefix, 0}}, 2))
                  .find("invalid P-256 point for auth key"),
              std::string::npos);
}

TEST(PartySet, SortsMembersAndFindsThem) {
    const auto m = test::members(4, 2);
    // The ranks sort to [0, 0, 1, 1]; each is at most its index and below the threshold 2, so the
    // set is valid in whatever order the keys fall.
    std::vector<RankedKey> entries = {
        {m[0].auth_key, 0}, {m[1].auth_key, 1}, {m[2].auth_key, 0}, {m[3].auth_key, 1}};
    auto set = PartySet::validate_and_build(entries, 2);
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(set->threshold(), 2);
    ASSERT_EQ(set->members().size(), 4u);
    // Strictly less, so this proves both the ascending order and that no key appears twice.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_LT(set->members()[i - 1].auth_key_bytes(), set->members()[i].auth_key_bytes());
    }
    // Rank 1 must have moved together with its key when the members were sorted. A key outside the
    // set gives null, so callers have to test the pointer before using it.
    const auto* found = set->member_by_auth_key(m[1].auth_key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->rank(), 1);
    EXPECT_EQ(set->member_by_auth_key(not_a_point()), nullptr);
    // Ten members is the most a group may have.
    const auto ten = test::members(10, 3);
    std::vector<RankedKey> flat;
    for (const auto& x : ten) flat.emplace_back(x.auth_key, 0);
    // The accepted side of the size limit; the eleven entries in the refusal table are the other
    // side.
    EXPECT_TRUE(PartySet::validate_and_build(flat, 5));
}

TEST(SignerSet, RefusalsInTheirOrder) {
    const auto m = test::members(3, 4);
    const auto k = [&](std::size_t i) { return m[i].auth_key; };
    struct Case {
        std::vector<RankedKey> entries;
        std::uint16_t t;
        std::string text;
    };
    // Duplicates are reported here by counts, 3 entries against 2 unique keys, and no party is
    // named. The messages differ from those of PartySet even for the same fault, so the two tables
    // can't share their texts.
    const std::vector<Case> cases = {
        {{{k(0), 0}, {k(1), 0}, {k(0), 0}},
         2,
         "validation error (signer_set): duplicate auth keys (expected 3 unique auth keys, got 2 "
         "unique auth keys)"},
        // The count comes before the keys are parsed.
        {{{not_a_point(), 0}},
         2,
         "validation error (signer_set): 1 participants is fewer than threshold 2 (expected >= 2 "
         "participants, got 1)"},
        {{{k(0), 0}, {not_a_point(), 0}},
         2,
         "validation error (auth_key): invalid P-256 point for signer " + tag(not_a_point()) +
             ": signature error (expected valid compressed P-256 point, got invalid SEC1 point) "
             "[party " +
             tag(not_a_point()) + "]"},
        // Key and rank are checked entry by entry: the first entry's rank
        // fails before the second entry's key.
        {{{k(0), 2}, {not_a_point(), 0}},
         2,
         "validation error (signer_set): party " + tag(k(0)) +
             " has rank 2 but maximum rank for threshold 2 is 1 (expected rank < 2, got rank 2) "
             "[party " +
             tag(k(0)) + "]"},
        {{{k(1), 1}, {k(0), 1}},
         2,
         "validation error (signer_set): ranks [1, 1] violate Tassa authorization rule (expected "
         "sorted rank[i] <= i for all i, got ranks: [1, 1])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(SignerSet::create(c.entries, c.t)), c.text);
    }

    // Kept in the caller's order; no lower bound on the threshold.
    auto set = SignerSet::create({{k(2), 1}, {k(0), 0}}, 2);
    ASSERT_TRUE(set);
    // The rank 1 signer stands first and is still accepted, because the rank rule looks at the
    // sorted ranks [0, 1] and not at the order of the entries.
    EXPECT_EQ(set->signers()[0].first, k(2));
    // One signer with threshold 1 is valid here, while PartySet refuses that threshold.
    EXPECT_TRUE(SignerSet::create({{k(0), 0}}, 1));
}

TEST(BirkhoffCoefficient, WeightsRecombineTheSecret) {
    const auto m = test::members(3, 5);
    // Ranked pair (rank 1 first): f = a0 + a1·z, shares f(x0) and f'(x1) = a1,
    // so a0 = 1·f(x0) − x0·a1.
    auto ranked = SignerSet::create({{m[1].auth_key, 1}, {m[0].auth_key, 0}}, 2);
    ASSERT_TRUE(ranked);
    auto c = birkhoff_coefficient::BirkhoffCoefficient::compute(*ranked);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 2u);
    // The x coordinate of a signer is the identifier derived from its auth key, not its position
    // in the set.
    const auto x0 = pelu_dkg::auth_key_to_identifier(m[0].auth_key)->to_scalar();
    EXPECT_EQ((*c)[0].auth_key, m[1].auth_key);
    // Weights come back in signer order, so index 0 belongs to the derivative share. With a0 = 7,
    // a1 = 3 and x0 = 2 the shares are f(2) = 13 and a1 = 3, and 1·13 − 2·3 gives back 7.
    EXPECT_EQ((*c)[0].coefficient, x0.negate());
    EXPECT_EQ((*c)[1].coefficient, crypto::secp256k1::Scalar::one());

    // A flat set gives the Lagrange weights at zero over the identifiers.
    auto flat = SignerSet::create({{m[0].auth_key, 0}, {m[2].auth_key, 0}}, 2);
    auto fc = birkhoff_coefficient::BirkhoffCoefficient::compute(*flat);
    ASSERT_TRUE(fc);
    // Each Lagrange weight depends on all the identifiers in the set, so they are collected before
    // any weight is compared.
    std::set<quorix_core::identifier::Identifier> ids;
    for (const auto& e : flat->signers()) ids.insert(*pelu_dkg::auth_key_to_identifier(e.first));
    for (const auto& w : *fc) {
        const auto id = *pelu_dkg::auth_key_to_identifier(w.auth_key);
        // No evaluation point means zero. For identifiers 1 and 2 the weights would be 2 and −1.
        EXPECT_EQ(w.coefficient, *quorix_core::compute_lagrange_coefficient(ids, std::nullopt, id));
    }
}

TEST(BirkhoffParameters, FromAuthKeys) {
    const auto m = test::members(2, 6);
    const std::vector<RankedKey> entries = {{m[0].auth_key, 0}, {m[1].auth_key, 1}};
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(entries);
    ASSERT_TRUE(params);
    ASSERT_EQ(params->size(), 2u);
    // Index 1 is the entry with the non-zero rank, so a lost rank or a changed order would show.
    EXPECT_EQ((*params)[1].rank(), 1u);
    EXPECT_EQ((*params)[1].x(), pelu_dkg::auth_key_to_identifier(m[1].auth_key)->to_scalar());
}

}  // namespace
}  // namespace pelu_sessions::sessions
