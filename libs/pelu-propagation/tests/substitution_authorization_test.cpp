/*
 * Exercises the rules under which a substitution edge may hand one member's slot to a new device.
 * The tests build states and certificates with the shared fixture, pass them to the full verifier
 * or to one of its checks, and compare the result or the whole error text, so a case fixes which
 * check refuses as well as its wording. The certificates carry P-256 attestations by live members
 * and a possession signature made with the slot's share. The later tests also call single checks
 * directly, to pin their order and the member they name.
 */
#include "pelu_propagation/certified_edge/substitution_authorization.hpp"

#include <gtest/gtest.h>

#include "successor_fixture.hpp"

namespace {

using namespace pelu_propagation::test;


// Member 3's slot of the 2-of-3 group passes to device 7; member 1 attests.
ChildShape swap_3_for_7() {
    // Key 3 is named as a contributor although it retires on this edge. The package entries have
    // to name the authorization set, which is the live attesters plus the slot: attester 1 and
    // slot 3 make up the threshold of 2.
    return edge({{1}, {2}}, {{7}}, {3}, {1, 3});
}

// A swap needs one live attester fewer than the threshold, and the slot's possession signature
// fills the last place: 2 + 1 at threshold 3, and 1 + 1 at threshold 2 in the ranked case at the
// end.
TEST(SubstitutionAuthorization, LiveAttestersAndPossessionAuthorizeTheSwap) {
    // At threshold 3: two live attesters and the slot. The slot's key sorts
    // before both attesters', so the authorization set is not simply the
    // attesters with the slot appended.
    const auto parent = make_parent(roster({{1}, {2}, {3}, {4}}, 3));
    // The expected lists below are written in the byte order of the keys. If the fixture's keys
    // ever sorted differently, the test would stop here instead of blaming the verifier.
    ASSERT_LT(auth_key(3), auth_key(1));
    ASSERT_LT(auth_key(1), auth_key(2));
    // Member 4 is kept but does not attest, so it must not turn up among the contributors. The
    // child takes its threshold of 3 from the parent.
    const auto child = make_child(parent, edge({{1}, {2}, {4}}, {{7}}, {3}, {1, 2, 3}));
    const auto cert = substitution_certificate(parent, child, 3, 7, {1, 2});

    const auto verified = ce::verify_successor_certificate(cert, parent.certified());
    ASSERT_TRUE(verified) << verified.error().to_string();
    // The slot proves itself by possession, so it is missing from the attesters and appears only
    // among the authorized contributors.
    EXPECT_EQ(verified->attesters, (std::vector<AuthKey>{auth_key(1), auth_key(2)}));
    EXPECT_EQ(verified->authorized_contributors,
              (std::vector<AuthKey>{auth_key(3), auth_key(1), auth_key(2)}));

    const auto from_public =
        ce::verify_successor_certificate_with_public_parent(cert, parent.state);
    ASSERT_TRUE(from_public) << from_public.error().to_string();
    EXPECT_EQ(from_public->authorized_contributors, verified->authorized_contributors);

    // A rank-1 slot passes too when a rank-0 member attests: its share is the
    // polynomial's derivative, and the ranks {0, 1} can sign together.
    const auto ranked = make_parent(roster({{1}, {2}, {3, 1}}));
    // Key 7 joins at rank 1 because a successor must re-occupy the slot's rank. At threshold 2 the
    // polynomial is a + bx: member 1 holds its value at one point and slot 3 holds b, which
    // together determine a.
    const auto ranked_child = make_child(ranked, edge({{1}, {2}}, {{7, 1}}, {3}, {1, 3}));
    EXPECT_EQ(error_text(ce::verify_successor_certificate(
                  substitution_certificate(ranked, ranked_child, 3, 7, {1}), ranked.certified())),
              "<ok>");
}

TEST(SubstitutionAuthorization, RefusedEdges) {
    // The rows below keep references to these parents, so they are named locals that outlive the
    // table rather than temporaries.
    const auto two_of_three = make_parent();
    const auto three_of_four = make_parent(roster({{1}, {2}, {3}, {4}}, 3));
    const auto two_of_four = make_parent(roster({{1}, {2}, {3}, {4}}, 2));
    const auto rank_1_slot = make_parent(roster({{1}, {2}, {3, 1}}));
    // Member 2 and slot 3 both hold rank 1. The derivative of a + bx is b at any point, so their
    // two shares never determine a, even though two signers reach the count.
    const auto rank_1_only_live = make_parent(roster({{1}, {2, 1}, {3, 1}}));

    // The last two fields have defaults, so a row that needs the final flag must spell out the
    // successor before it.
    const struct {
        const char* what;
        const Parent& parent;
        ChildShape child;
        std::vector<std::uint32_t> attesters;
        std::string error;
        std::uint32_t successor = 7;
        bool sign_other_child = false;
    } cases[] = {
        {"a threshold change (reported as for any edge)",
         two_of_three,
         swap_3_for_7().at_threshold(3),
         {1},
         "validation error (threshold): reconfigure_roster_v1 must preserve the parent threshold "
         "(expected 2, got 3)"},
        {"the slot attesting, with the right count",
         two_of_three,
         swap_3_for_7(),
         {3},
         "security violation (malicious_party): the substituted slot cannot also attest live: "
         "its authorization is the possession artifact [sender " +
             hp(3) + "]"},
        {"three live attesters at threshold 3",
         three_of_four,
         edge({{1}, {2}, {4}}, {{7}}, {3}, {1, 2, 3}),
         {1, 2, 4},
         "security violation (insufficient_attestations): substitution edges require exactly 2 "
         "live attestations, found 3"},
        {"one live attester at threshold 3",
         three_of_four,
         edge({{1}, {2}, {4}}, {{7}}, {3}, {1, 3}),
         {1},
         "security violation (insufficient_attestations): substitution edges require exactly 2 "
         "live attestations, found 1"},
        {"two retirements",
         two_of_four,
         edge({{1}, {2}}, {{7}}, {3, 4}, {1, 3}),
         {1},
         "validation error (retired_logical_ids): a substitution edge retires exactly the "
         "substituted slot (expected [" +
             id_of(3).debug_string() + "], got " + ce::debug_list(std::set{id_of(3), id_of(4)}) +
             ") [party " + hp(3) + "]"},
        {"two new members",
         two_of_three,
         edge({{1}, {2}}, {{7}, {8}}, {3}, {1, 3}),
         {1},
         "validation error (participants): a substitution edge admits exactly one new member: "
         "the successor (expected 1, got 2)"},
        {"the successor admitted under another key",
         two_of_three,
         edge({{1}, {2}}, {{8}}, {3}, {1, 3}),
         {1},
         "validation error (participants): the substitution successor must be the artifact's "
         "new identity (expected " +
             hp(7) + ", got " + hp(8) + ") [party " + hp(8) + "]"},
        {"the successor at another rank than the slot",
         rank_1_slot,
         swap_3_for_7(),
         {1},
         "validation error (participants): the substitution successor must re-occupy the "
         "substituted slot's rank (expected ShareRank(1), got ShareRank(0)) [party " +
             hp(7) + "]"},
        {"possession signed over another child",
         two_of_three,
         swap_3_for_7(),
         {1},
         "security violation (authentication): substitution possession artifact does not verify "
         "against the parent verifying share [sender " +
             hp(3) + "]",
         7,
         true},
        {"a rank-1 attester and a rank-1 slot at threshold 2",
         rank_1_only_live,
         edge({{1}, {2, 1}}, {{7, 1}}, {3}, {2, 3}),
         {2},
         "security violation (insufficient_attestations): substitution authorization set is not "
         "Birkhoff-rank-feasible: count alone cannot authorize"},
    };
    for (const auto& c : cases) {
        const auto child = make_child(c.parent, c.child);
        // With the flag set, the slot's real share signs over the parent's id in place of the
        // child's. The share and the live attestation are then sound, and the refusal shows that
        // possession is bound to one particular child.
        const auto cert = substitution_certificate(
            c.parent, child, 3, c.successor, c.attesters,
            c.sign_other_child ? std::optional(c.parent.id) : std::nullopt);
        EXPECT_EQ(error_text(ce::verify_successor_certificate(cert, c.parent.certified())), c.error)
            << c.what;
    }
}

TEST(SubstitutionAuthorization, ContextThresholdAndSuccessorComeFirst) {
    const auto parent = make_parent();
    const auto cert =
        substitution_certificate(parent, make_child(parent, swap_3_for_7()), 3, 7, {1});
    const auto attesters = keys_of({1});

    // A certificate without a context is refused whatever the threshold.
    const auto reconfigure =
        reconfigure_certificate(make_child(parent, edge({{1}, {2}}, {{7}}, {3}, {1, 2})), {1, 2});
    // Threshold 1 would be refused on its own account, as the next check shows. Getting the
    // missing-context error at both values proves that the context is looked at first.
    for (std::uint16_t threshold : {1, 2}) {
        EXPECT_EQ(error_text(ce::verify_substitution_authorization(
                      reconfigure, parent.trusted(threshold), attesters)),
                  "validation error (substitution): substitution edge carries no substitution "
                  "context (expected substitution context present, got absent)")
            << threshold;
    }
    // One fewer than a threshold of 1 is zero live attesters, so the slot's holder could approve
    // the edge alone. Only the threshold differs from the parent the certificate was made for; the
    // state id still matches.
    EXPECT_EQ(error_text(ce::verify_substitution_authorization(cert, parent.trusted(1), attesters)),
              "security violation (insufficient_attestations): substitution edges require parent "
              "threshold >= 2: share possession alone can never mint an edge");

    // Member 2 named as the successor: refused before the attesters (here
    // the slot itself and one too many) are looked at.
    const auto member_as_successor = substitution_certificate(
        parent, make_child(parent, edge({{1}}, {{2}}, {3}, {1, 3})), 3, 2, {1});
    EXPECT_EQ(error_text(ce::verify_substitution_authorization(
                  member_as_successor, parent.certified(), keys_of({3, 1}))),
              "validation error (substitution): substitution successor identity already exists in "
              "the parent roster (expected non-parent successor identity, got parent identity) "
              "[party " +
                  hp(2) + "]");

    // A parent built from trusted parts carries no verifying shares, so it
    // can never verify a substitution edge.
    EXPECT_EQ(error_text(ce::verify_successor_certificate(cert, parent.trusted())),
              "validation error (verifying_shares): substitution verification requires the parent "
              "verifying-share source (CertifiedParentState::with_parent_public_state) (expected "
              "parent PublicKeyPackage attached, got absent)");
}

// Called on their own, the rank checks name the member the rank map lacks.
TEST(SubstitutionAuthorization, RankChecksNameTheMissingMember) {
    const auto parent = make_parent();
    const auto child = make_child(parent, swap_3_for_7());
    // The map is written by hand without member 3, the slot being substituted; the child itself is
    // a proper swap.
    const std::map<AuthKey, std::uint8_t> ranks{{auth_key(1), 0}, {auth_key(2), 0}};
    EXPECT_EQ(error_text(ce::verify_substitution_pure_swap(child, ranks, auth_key(3), auth_key(7))),
              "validation error (participant_ranks): parent rank map is missing the substituted "
              "slot (expected rank present, got missing) [party " +
                  hp(3) + "]");
    EXPECT_EQ(error_text(ce::verify_authorization_rank_feasibility(ranks, keys_of({2, 3, 1}))),
              "validation error (participant_ranks): parent rank map is missing an "
              "authorization-set member (expected rank present, got missing) [party " +
                  hp(3) + "]");
    // The same map passes once member 3 is left out: two rank-0 shares fix a straight line. The
    // refusal above therefore came from the missing rank alone.
    EXPECT_EQ(error_text(ce::verify_authorization_rank_feasibility(ranks, keys_of({2, 1}))),
              "<ok>");
}

}  // namespace
