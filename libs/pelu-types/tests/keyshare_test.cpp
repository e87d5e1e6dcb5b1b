/*
 * Checks the rules a key share must meet and the calls that build, relabel, copy and wipe one. A
 * table of edits to a fresh valid share pins each rule's error text and the order in which the
 * rules run. Substitute identifier hashes are passed to the validator where a case needs
 * coordinates that real hashing would practically never give. Later tests check that a refused
 * call leaves no party bytes in the share it consumed. The last test watches freed memory through
 * a global observer, which has to be set before the share is built and cleared after it is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/secp256k1/scalar.hpp"
#include "keyshare_test_util.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "test_util.hpp"

using namespace pelu_types::test;
using crypto::secp256k1::Scalar;
using pelu_types::types::keyshare::hex_prefix;
namespace ks = pelu_types::types::keyshare;

namespace {

// The ciphersuite's own identifier hash. RulesInOrder passes it in explicitly and expects the same
// outcome as the public validate().
Scalar real_hid(crypto::ByteView key) {
    return quorix_secp256k1_tr::Secp256K1Sha256TR::HID(key);
}

// Returns the key's position in sorted_keys(), or keys.size() when it is absent, so callers must
// treat an index past the end as "some other key". The four-iterator std::equal also compares
// lengths, so a view of another size never matches.
std::size_t key_index(crypto::ByteView key) {
    const auto& keys = sorted_keys();
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (std::equal(key.begin(), key.end(), keys[i].begin(), keys[i].end())) return i;
    return keys.size();
}

// The second key's identifier is zero, which a real hash output practically
// never is.
Scalar zero_for_second_key(crypto::ByteView key) {
    return key_index(key) == 1 ? Scalar::zero() : real_hid(key);
}

// Coordinates 2, 1, 3: the rank-1 member sits at half the first member's
// coordinate, so those two alone recover the constant term of a degree-2
// polynomial (f(2) − 2·f′(1) = a0 when the x² terms cancel).
Scalar halved_coordinate(crypto::ByteView key) {
    static const std::uint64_t xs[] = {2, 1, 3};
    const std::size_t i = key_index(key);
    // Keys beyond the first three get 100 + i, which stays nonzero and distinct from 1, 2 and 3,
    // and keeps the index inside xs. Key 5, for example, gets 105.
    return Scalar::from_u64(i < 3 ? xs[i] : 100 + i);
}

// Changes only the ranks list and leaves s.rank alone. A case that gives the owner a nonzero rank
// must set s.rank too, or it stops at step 18.
void set_ranks(KeyShare& s, const std::vector<AuthKey>& keys,
               const std::vector<std::uint8_t>& ranks) {
    s.party_ranks = ranks_of(keys, ranks);
}

struct ValidateCase {
    // Position of the rule in the validation order; several cases may share one step.
    int step;
    std::string what;
    std::function<void(KeyShare&)> edit;  // applied to flat_share()
    std::string expected;                 // "<ok>" for a valid share
    // Replaces the identifier hash for this case. Null means the case runs through the public
    // validate() and then again with real_hid.
    ks::detail::IdentifierHash hid = nullptr;
};

// Rosters take the first n sorted keys, so key(5) is a valid curve point that a three-party roster
// does not contain.
const AuthKey& key(std::size_t i) {
    return sorted_keys()[i];
}

// The cases must stay sorted by step, which RulesInOrder asserts. Several edits break two rules at
// once, and the expected text then shows which is checked first: threshold 1 with empty party
// bytes must report the threshold.
std::vector<ValidateCase> validate_cases() {
    const auto& k = sorted_keys();
    // Errors name a party by the first four bytes of its key in hex. The owner of flat_share() is
    // k[0], so p0 appears wherever the owner is at fault.
    const std::string p0 = prefix(k[0]), p1 = prefix(k[1]), p5 = prefix(k[5]);
    const std::string ok = "<ok>";
    return {
        {1, "threshold 1 of 1",
         [](KeyShare& s) { s.threshold = 1, s.total_parties = 1, s.auth_keys = roster(1); },
         "validation error (threshold): threshold must be >= 2, got 1 (expected >= 2, got 1)"},
        {1, "threshold comes before the empty share",
         [](KeyShare& s) { s.threshold = 1, s.party_bytes.clear(); },
         "validation error (threshold): threshold must be >= 2, got 1 (expected >= 2, got 1)"},
        {2, "threshold 3 of 2",
         [](KeyShare& s) { s.threshold = 3, s.total_parties = 2, s.auth_keys = roster(2); },
         "validation error (threshold): threshold 3 exceeds total_parties 2 (expected <= 2, got "
         "3)"},
        {2, "above the party count before the party count is checked",
         [](KeyShare& s) { s.threshold = 12, s.total_parties = 11, s.auth_keys = roster(11); },
         "validation error (threshold): threshold 12 exceeds total_parties 11 (expected <= 11, got "
         "12)"},
        {3, "11 parties", [](KeyShare& s) { s.total_parties = 11, s.auth_keys = roster(11); },
         "validation error (total_parties): total_parties 11 exceeds maximum 10 (expected <= 10, "
         "got 11)"},
        {3, "10 parties pass", [](KeyShare& s) { s.total_parties = 10, s.auth_keys = roster(10); },
         ok},
        {4, "empty party bytes", [](KeyShare& s) { s.party_bytes.clear(); },
         "validation error (key_share): party_bytes must not be empty"},
        {5, "one key too many, before any key is decoded",
         [](KeyShare& s) { s.auth_keys.push_back(invalid_key()); },
         "validation error (auth_keys): auth_keys length 4 does not match total_parties 3 "
         "(expected 3, got 4)"},
        {6, "own key not on the curve", [](KeyShare& s) { s.own_auth_key = invalid_key(); },
         "validation error (own_auth_key): auth key 02ffffff is not a valid compressed P-256 "
         "point: signature "
         "error (expected valid compressed P-256 point, got invalid SEC1 point) [party 02ffffff]"},
        {6, "own key with the uncompressed tag", [](KeyShare& s) { s.own_auth_key[0] = 0x04; },
         "validation error (own_auth_key): auth key 04" + p0.substr(2) +
             " is not a valid compressed P-256 point: signature error (expected valid compressed "
             "P-256 point, got "
             "invalid SEC1 point) [party 04" +
             p0.substr(2) + "]"},
        {7, "second roster key not on the curve, owner also missing",
         [](KeyShare& s) { s.auth_keys[1] = invalid_key(), s.own_auth_key = key(5); },
         "validation error (auth_keys): auth key 02ffffff is not a valid compressed P-256 point: "
         "signature error "
         "(expected valid compressed P-256 point, got invalid SEC1 point) [party 02ffffff]"},
        {8, "owner missing from the roster", [](KeyShare& s) { s.own_auth_key = key(5); },
         "validation error (own_auth_key): own_auth_key is not present in auth_keys (expected "
         "present in "
         "auth_keys, got absent) [party " +
             p5 + "]"},
        {9, "roster in descending order",
         [](KeyShare& s) { std::reverse(s.auth_keys.begin(), s.auth_keys.end()); },
         "validation error (auth_keys): auth_keys must be sorted and unique (expected strictly "
         "sorted unique auth "
         "keys, got 3)"},
        {9, "a repeated key in ascending order",
         [](KeyShare& s) {
             // Three entries match total_parties and the owner key(0) is present, so steps 5 and 8
             // pass and only the repeat is left to fail.
             s.auth_keys = {key(0), key(0), key(1)};
         },
         "validation error (auth_keys): auth_keys must be sorted and unique (expected strictly "
         "sorted unique auth "
         "keys, got 3)"},
        {10, "rank 1 without ranks, even with a wallet chain code",
         [](KeyShare& s) { s.rank = ShareRank(1), s.wallet_chain_code.emplace(filled32(9)); },
         "validation error (party_ranks): hierarchical share (rank 1) requires party_ranks for "
         "correct derivation "
         "(expected party_ranks present for rank > 0, got party_ranks is None) [party " +
             p0 + "]"},
        {11, "rank 1 with ranks and a wallet chain code",
         [](KeyShare& s) {
             s.rank = ShareRank(1), s.wallet_chain_code.emplace(filled32(9));
             // The owner's entry is 1 like s.rank, so the two agree and the wallet chain code is
             // what gets refused.
             set_ranks(s, roster(3), {1, 0, 1});
         },
         "validation error (wallet_chain_code): wallet chain code (cc_w) is rank-0-only; share is "
         "rank 1 (expected "
         "wallet_chain_code only on rank-0 shares, got rank 1) [party " +
             p0 + "]"},
        {12, "rank 0 without ranks", [](KeyShare&) {}, ok},
        {12, "rank 0 without ranks, with a wallet chain code",
         [](KeyShare& s) { s.wallet_chain_code.emplace(filled32(9)); }, ok},
        {13, "ranked roster one short",
         [](KeyShare& s) {
             set_ranks(s, roster(2), {0, 0});
         },
         "validation error (party_ranks): party_ranks length 2 does not match auth_keys length 3 "
         "(expected 3, got "
         "2)"},
        {14, "one key named twice",
         [](KeyShare& s) {
             // key(2) is also uncovered here, but the duplicate is reported before the coverage
             // rule of step 15 is reached.
             set_ranks(s, {key(0), key(0), key(1)}, {0, 0, 0});
         },
         "validation error (party_ranks): party_ranks contains duplicate auth keys"},
        {15, "a key outside the roster",
         [](KeyShare& s) {
             // The length is right and the keys are unique, so only the comparison with the roster
             // can fail.
             set_ranks(s, {key(0), key(1), key(5)}, {0, 0, 0});
         },
         "validation error (party_ranks): party_ranks must cover exactly the auth_keys set"},
        {16, "rank 2 under threshold 2",
         [](KeyShare& s) {
             // A rank must be below the threshold. Threshold 2 shares a polynomial a0 + a1·x,
             // whose second derivative is zero, so a rank-2 member would hold nothing.
             set_ranks(s, roster(3), {0, 2, 0});
         },
         "validation error (party_ranks): party " + p1 +
             " has rank 2 but maximum rank for threshold 2 is 1 (expected rank < 2, got rank 2) "
             "[party " +
             p1 + "]"},
        // Step 17 cannot fail once 8 and 15 passed: the owner is in the roster
        // and the ranked roster covers it. new_with_party_ranks reaches that
        // error directly (below).
        {18, "rank field 0, own entry 1",
         [](KeyShare& s) {
             // The owner key(0) is listed with rank 1 while s.rank stays 0 from flat_share().
             set_ranks(s, roster(3), {1, 0, 0});
         },
         "validation error (rank): rank field does not match party_ranks entry for own_auth_key "
         "(expected rank 1, "
         "got rank 0) [party " +
             p0 + "]"},
        {19, "flat roster",
         [](KeyShare& s) {
             set_ranks(s, roster(3), {0, 0, 0});
         },
         ok},
        {19, "threshold 2, ranks [0, 1, 1]",
         [](KeyShare& s) {
             // The rank-0 member holds a0 + a1·x and a rank-1 member holds a1, so these two
             // recover a0 and the effective threshold is 2.
             set_ranks(s, roster(3), {0, 1, 1});
         },
         ok},
        {19, "threshold 2, ranks [1, 1, 1]",
         [](KeyShare& s) {
             // s.rank has to follow the owner's entry or step 18 would fail first. With each
             // member holding only the derivative a1, a0 never appears in a share and no group of
             // them can recover it.
             s.rank = ShareRank(1), set_ranks(s, roster(3), {1, 1, 1});
         },
         "validation error (party_ranks): party_ranks implies effective threshold none, not "
         "declared threshold 2 "
         "(expected effective threshold = 2, got ranks: [1, 1, 1])"},
        {19, "Tassa's rule holds: threshold 3, ranks [0, 1, 1, 1]",
         [](KeyShare& s) {
             // Two first derivatives a1 + 2·a2·x at different coordinates give a1 and a2, and the
             // rank-0 value then gives a0, so three members are enough.
             s.threshold = 3, s.total_parties = 4, s.auth_keys = roster(4),
             set_ranks(s, roster(4), {0, 1, 1, 1});
         },
         ok},
        {19, "Tassa's rule holds: threshold 3, ranks [0, 0, 2]",
         [](KeyShare& s) {
             // The rank-2 member holds 2·a2. With a2 known, the two rank-0 values fix a0 and a1.
             s.threshold = 3, set_ranks(s, roster(3), {0, 0, 2});
         },
         ok},
        {19, "Tassa's rule broken: one member of rank at most 1 under threshold 3",
         [](KeyShare& s) {
             // The rank-2 members all hold the same 2·a2, which leaves one rank-0 value for the
             // two unknowns a0 and a1.
             s.threshold = 3, s.total_parties = 4, s.auth_keys = roster(4),
             set_ranks(s, roster(4), {0, 2, 2, 2});
         },
         "validation error (party_ranks): party_ranks implies effective threshold none, not "
         "declared threshold 3 "
         "(expected effective threshold = 3, got ranks: [0, 2, 2, 2])"},
        {19, "two members already recover a threshold-3 key",
         [](KeyShare& s) {
             // Key 0 sits at coordinate 2 with rank 0 and key 1 at coordinate 1 with rank 1, the
             // pair described at halved_coordinate. Two members suffice, which is fewer than the
             // declared 3.
             s.threshold = 3, set_ranks(s, roster(3), {0, 1, 0});
         },
         "validation error (party_ranks): party_ranks implies effective threshold 2, not declared "
         "threshold 3 "
         "(expected effective threshold = 3, got ranks: [0, 1, 0])",
         &halved_coordinate},
        {19, "the same ranks at hashed coordinates",
         [](KeyShare& s) {
             // No substitute hash this time. The x² term cancels only if the rank-0 coordinate is
             // exactly twice the rank-1 coordinate, which hashed coordinates practically never
             // satisfy, so all three members are needed.
             s.threshold = 3, set_ranks(s, roster(3), {0, 1, 0});
         },
         ok},
        {19, "zero identifier",
         [](KeyShare& s) {
             // These ranks pass with real identifiers, as the earlier [0, 1, 1] case shows, so the
             // zero identifier of key 1 is the sole cause and the error names p1.
             set_ranks(s, roster(3), {0, 1, 1});
         },
         "frost error: failed to derive FROST identifier from auth key " + p1 +
             ": Error in scalar Field.",
         &zero_for_second_key},
    };
}

}  // namespace

TEST(KeyShareValidate, RulesInOrder) {
    int last_step = 0;
    for (const auto& c : validate_cases()) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ": " + c.what);
        // Equal steps are allowed, a lower one is not, so a case put in the wrong place stops the
        // run.
        ASSERT_GE(c.step, last_step) << "the table lists the rules in order";
        last_step = c.step;
        // Each case edits its own fresh share, so no edit carries over to the next.
        KeyShare s = flat_share();
        c.edit(s);
        const auto got = c.hid ? ks::detail::validate(s, c.hid) : s.validate();
        EXPECT_EQ(error_text(got), c.expected);
        if (!c.hid) {
            // The public call and the injectable one must agree when given the real hash;
            // otherwise the cases with a substitute hash would say little about validate().
            EXPECT_EQ(error_text(ks::detail::validate(s, &real_hid)), c.expected);
        }
    }
}

TEST(KeyShareValidate, ErrorPartsAreStructured) {
    KeyShare s = flat_share();
    s.threshold = 1;
    const auto r = s.validate();
    ASSERT_FALSE(r);
    const auto* v = r.error().validation_context();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, "threshold");
    // The threshold rule concerns the whole group, so no party is attached.
    EXPECT_EQ(v->party, std::nullopt);
    EXPECT_EQ(v->expected, ">= 2");
    EXPECT_EQ(v->got, "1");

    s = ranked_share();
    // The keys become 0, 1, 1 while auth_keys keeps 0, 1, 2. The length still matches, so the
    // duplicate rule of step 14 fires.
    s.party_ranks->back().auth_key = sorted_keys()[1];
    const auto dup = s.validate();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().validation_context()->expected, "unique auth keys");
    // Without a `got` part the printed error leaves out the whole bracketed suffix, as step 14 in
    // the table shows, yet `expected` can still be read from the context.
    EXPECT_EQ(dup.error().validation_context()->got, std::nullopt);

    // ranked_share() already passed with the real hash when it was built. A failed identifier is
    // reported as a Primitive error, not as a validation error.
    const auto zero = ks::detail::validate(ranked_share(), &zero_for_second_key);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), pelu_types::error::CryptoError::Kind::Primitive);
}

// Takes a ranks list and a threshold without a share, so no owner or roster rule is involved.
TEST(KeyShareValidate, AuthorizedRanksOnTheirOwn) {
    const auto keys = roster(3);
    EXPECT_TRUE(ks::validate_authorized_party_ranks(ranks_of(keys, {0, 0, 0}), 3));
    EXPECT_TRUE(ks::validate_authorized_party_ranks(ranks_of(keys, {0, 0, 1}), 3));
    // Fewer entries than the threshold recover nothing.
    EXPECT_EQ(error_text(ks::validate_authorized_party_ranks(ranks_of(keys, {0, 0}), 3)),
              "validation error (party_ranks): party_ranks implies effective threshold none, not "
              "declared "
              "threshold 3 (expected effective threshold = 3, got ranks: [0, 0])");
    EXPECT_TRUE(ks::validate_auth_key_point("auth_keys", keys[0]));
    // The caller's label comes back as the error's field, which lets one point check serve both
    // own_auth_key and auth_keys.
    EXPECT_EQ(ks::validate_auth_key_point("x", invalid_key()).error().validation_context()->field,
              "x");
}

TEST(KeyShare, HexPrefix) {
    // Only the first four bytes are shown, so the fifth, aa, is dropped; the shorter inputs below
    // come back whole.
    EXPECT_EQ(ks::hex_prefix(hex("0300ff10aa")), "0300ff10");
    EXPECT_EQ(ks::hex_prefix(sorted_keys()[0]).size(), 8u);
    EXPECT_EQ(ks::hex_prefix(hex("0a0b")), "0a0b");
    EXPECT_EQ(ks::hex_prefix({}), "");
}

TEST(KeyShare, ConstructorsSetWhatTheyPromise) {
    const auto keys = roster(3);
    KeyShare s = flat_share();
    EXPECT_EQ(s.group_epoch, 0u);
    EXPECT_FALSE(s.party_ranks);
    EXPECT_FALSE(s.wallet_chain_code);
    // Without a ranks list the lookup gives nothing, not rank 0, whereas ranked_roster below fills
    // in zeros.
    EXPECT_EQ(s.rank_for_auth_key(keys[0]), std::nullopt);
    EXPECT_EQ(s.ranked_roster(), ranks_of(keys, {0, 0, 0}));

    // The list is stored in key order and the owner's rank taken from it.
    std::vector<PartyRank> descending = ranks_of(keys, {0, 1, 1});
    std::reverse(descending.begin(), descending.end());
    // The owner is keys[2], which stands first in the reversed list with rank 1. A rank taken by
    // position in the sorted roster instead of by key would come out as 0.
    auto r = KeyShare::new_with_party_ranks(party_bytes(), keys[2], 2, 3, filled32(1), std::nullopt,
                                            keys, descending);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->party_ranks, ranks_of(keys, {0, 1, 1}));
    EXPECT_EQ(r->rank, ShareRank(1));
    EXPECT_EQ(r->rank_for_auth_key(keys[1]), ShareRank(1));
    EXPECT_EQ(r->rank_for_auth_key(sorted_keys()[7]), std::nullopt);
    EXPECT_EQ(r->ranked_roster(), ranks_of(keys, {0, 1, 1}));

    // ranked_roster follows auth_keys and fills 0 where the ranks have no entry.
    r->party_ranks->pop_back();
    // The dropped entry was that of keys[2], so its rank reads 0 here although r->rank is still 1.
    EXPECT_EQ(r->ranked_roster(), ranks_of(keys, {0, 1, 0}));

    // A list without the owner is refused before any rule of validate runs
    // (threshold 1 would fail first otherwise).
    auto missing =
        KeyShare::new_with_party_ranks(party_bytes(), keys[0], 1, 3, filled32(1), std::nullopt,
                                       keys, ranks_of({keys[1], keys[2]}, {0, 0}));
    EXPECT_EQ(error_text(missing),
              "validation error (party_ranks): own_auth_key is not present in party_ranks "
              "(expected present in "
              "party_ranks, got absent) [party " +
                  prefix(keys[0]) + "]");
}

TEST(KeyShare, WithPartyRanks) {
    const auto keys = roster(3);
    const std::string owner = prefix(keys[0]);
    struct Case {
        std::string what;
        bool ranked;                      // start from ranked_share() rather than flat_share()
        // The reverse order makes {1, 0, 0} mean rank 1 for key 2, and shows that topologies are
        // compared by key and not by position.
        std::vector<std::uint8_t> ranks;  // given for keys 2, 1, 0 (reverse order)
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"flat list on a topology-less share", false, {0, 0, 0}, "<ok>"},
        {"rank 1 on a topology-less share",
         false,
         {1, 0, 0},
         "validation error (party_ranks): cannot attach hierarchical topology to a share that did "
         "not already "
         "carry authenticated party_ranks (expected existing hierarchical topology from trusted "
         "protocol output, "
         "got topology-less share relabeled as hierarchical) [party " +
             owner + "]"},
        {"the same topology in another order", true, {1, 1, 0}, "<ok>"},
        {"one rank changed",
         true,
         {0, 1, 0},
         "validation error (party_ranks): cannot replace existing party_ranks with a different "
         "topology (expected "
         "same topology as existing party_ranks, got different topology) [party " +
             owner + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyShare s = c.ranked ? ranked_share() : flat_share();
        // The call consumes s, so each case builds its own share.
        auto r = std::move(s).with_party_ranks(ranks_of({keys[2], keys[1], keys[0]}, c.ranks));
        EXPECT_EQ(error_text(r), c.expected);
        if (r) {
            // Turns the ranks back into key order, the order in which they are stored: {1, 1, 0}
            // becomes {0, 1, 1}.
            std::vector<std::uint8_t> ascending(c.ranks.rbegin(), c.ranks.rend());
            EXPECT_EQ(r->party_ranks, ranks_of(keys, ascending));
        }
        // Consumed either way; on failure nothing of the secret is left.
        EXPECT_TRUE(s.party_bytes.empty());
    }
}

TEST(KeyShare, WithFlatPartyRanks) {
    // A rank-0 member of a ranked group keeps its topology: flat is a different one.
    EXPECT_THAT(
        error_text(ranked_share().with_flat_party_ranks()),
        testing::HasSubstr("cannot replace existing party_ranks with a different topology"));

    auto ok = flat_share().with_flat_party_ranks();
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->party_ranks, ranks_of(roster(3), {0, 0, 0}));

    // Owner key 1 has rank 1. The refusal names the rank, not the differing topology reported for
    // the rank-0 owner above, so the rank is checked first.
    KeyShare rank1 = ranked_share(1);
    auto refused = std::move(rank1).with_flat_party_ranks();
    EXPECT_EQ(error_text(refused),
              "validation error (rank): cannot assign flat topology to a non-primary share "
              "(expected rank 0, got "
              "rank 1) [party " +
                  prefix(sorted_keys()[1]) + "]");
    EXPECT_TRUE(rank1.party_bytes.empty());
}

TEST(KeyShare, WithWalletChainCode) {
    auto first = flat_share().with_wallet_chain_code(crypto::SecretArray<32>(filled32(1)));
    ASSERT_TRUE(first);
    auto second = std::move(*first).with_wallet_chain_code(crypto::SecretArray<32>(filled32(2)));
    ASSERT_TRUE(second);
    // The second code replaces the first; setting it twice is not an error.
    EXPECT_TRUE(second->wallet_chain_code->equals(filled32(2)));

    KeyShare rank1 = ranked_share(1);
    auto refused = std::move(rank1).with_wallet_chain_code(crypto::SecretArray<32>(filled32(3)));
    EXPECT_EQ(error_text(refused),
              "validation error (wallet_chain_code): wallet chain code (cc_w) is rank-0-only; "
              "share is rank 1 "
              "(expected wallet_chain_code only on rank-0 shares, got rank 1) [party " +
                  prefix(key(1)) + "]");
    EXPECT_TRUE(rank1.party_bytes.empty());
    EXPECT_FALSE(rank1.wallet_chain_code);
}

TEST(KeyShare, CloneIsDeepAndEqual) {
    KeyShare a = *ranked_share().with_wallet_chain_code(crypto::SecretArray<32>(filled32(5)));
    a.group_epoch = 9;
    KeyShare b = a.clone();
    EXPECT_EQ(a, b);
    // Equality alone would also hold for two shares using one buffer, so the addresses are
    // compared as well.
    EXPECT_NE(a.party_bytes.data(), b.party_bytes.data());
    // Flipping one bit in the copy also shows that equality looks at the secret bytes.
    b.party_bytes[0] ^= 1;
    EXPECT_NE(a, b);
    KeyShare c = a.clone();
    // A missing chain code must not compare equal to one that is present.
    c.wallet_chain_code.reset();
    EXPECT_NE(a, c);
}

namespace {
// One observed release. `data` serves only as an address to compare later, because the memory is
// gone once the observer returns; all_zero therefore has to be worked out at that moment.
struct Freed {
    const void* data;
    std::size_t size;
    bool all_zero;
};
// Global so that the plain function record_freed can reach it. It uses the ordinary allocator, so
// growing it does not call the observer again.
std::vector<Freed> g_freed;
void record_freed(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    g_freed.push_back(
        {data, size, std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; })});
}
}  // namespace

// The party bytes live in a wiping buffer: when the share goes, the memory
// that held them is zeroed before it is given back, and the explicit wipe
// zeroes the spare capacity too.
TEST(KeyShare, SecretBytesAreGoneWhenTheShareIsDestroyed) {
    g_freed.clear();
    const void* held = nullptr;
    std::size_t capacity = 0;
    // Set before the share exists, so buffers released while it is being built and grown are
    // recorded too.
    crypto::detail::free_observer = &record_freed;
    {
        KeyShare s = *flat_share().with_wallet_chain_code(crypto::SecretArray<32>(filled32(0x5c)));
        // Gives the five party bytes spare capacity. It must come before the address is taken,
        // since growing moves the buffer.
        s.party_bytes.reserve(64);
        held = s.party_bytes.data();
        capacity = s.party_bytes.storage().capacity();
    }
    // Cleared before anything else runs, so the releases of the second half are not recorded.
    crypto::detail::free_observer = nullptr;
    auto it = std::find_if(g_freed.begin(), g_freed.end(),
                           [&](const Freed& f) { return f.data == held; });
    ASSERT_NE(it, g_freed.end())
        << "the party bytes were not released through the wiping allocator";
    // The whole capacity must be covered, not just the five bytes in use.
    EXPECT_EQ(it->size, capacity);
    // Covers each recorded release, including the smaller buffer left behind by reserve().
    for (const auto& f : g_freed) EXPECT_TRUE(f.all_zero);

    KeyShare w = *flat_share().with_wallet_chain_code(crypto::SecretArray<32>(filled32(0x5c)));
    w.party_bytes.reserve(64);
    // Address and capacity are taken before the wipe, for comparison with the buffer afterwards.
    const std::uint8_t* data = w.party_bytes.data();
    const std::size_t cap = w.party_bytes.storage().capacity();
    w.wipe();
    EXPECT_EQ(w.party_bytes.size(), 0u);
    EXPECT_FALSE(w.wallet_chain_code);
    EXPECT_EQ(w.party_bytes.data(), data);  // same buffer, still owned: readable
    // Scans up to the capacity, because after the wipe the size is 0 and a scan of the contents
    // would check nothing.
    EXPECT_TRUE(std::all_of(data, data + cap, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(w.auth_keys, roster(3));  // the public fields stay
}
