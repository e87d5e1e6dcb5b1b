/*
 * Checks a reconfiguration certificate against the parent's whole public state, which settles what
 * must carry over an edge: the epoch step, the wallet commitments, the tombstones and the recovery
 * keys of kept members. Parent and child are described by shapes, the child is built on the
 * parent, a certificate is signed for it, and the verifier gets both certificate and parent state.
 * Refusal rows bend the accepted edge and compare the full error text.
 */
#include "pelu_propagation/certified_edge/public_parent.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "successor_fixture.hpp"

namespace {

using namespace pelu_propagation::test;

// Parent: members 1..3 at threshold 2, epoch 3, with wallet commitments and
// member 8 retired by an earlier edge. The edge retires 3 and admits 4.
ParentShape wallet_parent() {
    // The earlier tombstone gives the edge something to inherit: {8} from the parent plus the
    // retired 3 makes {3, 8} the one accepted set.
    return roster().tombstoning({8}).with_wallet();
}

TEST(PublicParent, EdgeCarriesTheParentOver) {
    const auto parent = make_parent(wallet_parent());
    const auto child = make_child(parent, retire_3_add_4());
    // The chain-code commitment changes with every edge; only its presence
    // carries over. The new member's recovery key is its own.
    ASSERT_NE(child.wallet_cc_commitment(), parent.state.wallet_cc_commitment());
    // A missing commitment would also differ from the parent's, so the inequality above proves
    // nothing about presence without this line.
    ASSERT_TRUE(child.wallet_cc_commitment());
    const auto cert = reconfigure_certificate(child, {1, 2});

    const auto verified = ce::verify_successor_certificate_with_public_parent(cert, parent.state);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->certificate, cert);
    // Attesters are returned in key order, not in the order of the member numbers, so the
    // expectation is sorted the same way.
    auto attesters = keys_of({1, 2});
    std::sort(attesters.begin(), attesters.end());
    EXPECT_EQ(verified->attesters, attesters);
    EXPECT_EQ(verified->authorized_contributors, attesters);
}

TEST(PublicParent, WhatMustCarryOver) {
    // One more than this wraps to 0 in 32 bits, so a parent at this epoch has no successor and is
    // refused before the child's epoch is compared.
    const std::uint32_t max_epoch = std::numeric_limits<std::uint32_t>::max();
    const std::string seed_error =
        "validation error (wallet_seed_commitment): successor wallet-seed commitment differs "
        "from the parent (expected the parent wallet-seed commitment, got different wallet-seed "
        "commitment)";
    // The parent is at epoch 3, so 4 is the single accepted value and both 3 and 5 fail.
    // Tombstones are likewise compared for equality: {3} lacks the inherited 8, and {3, 8, 9} has
    // one too many. The last row combines faults in the epoch, wallet, tombstones and recovery
    // keys with a single attester, and the attestation error shows that the certificate is judged
    // before the parent comparison.
    const struct {
        const char* what;
        ParentShape parent;
        ChildShape child;
        std::string error;
        std::vector<std::uint32_t> attesters = {1, 2};
    } cases[] = {
        {"a parent at the last epoch", wallet_parent().at_epoch(max_epoch),
         retire_3_add_4().at_epoch(max_epoch),
         "validation error (group_epoch): parent group epoch cannot advance (expected parent "
         "epoch below u32::MAX, got 4294967295)"},
        {"a child at the parent's epoch", wallet_parent(), retire_3_add_4().at_epoch(3),
         "validation error (group_epoch): successor group epoch must advance exactly once "
         "(expected 4, got 3)"},
        {"a child two epochs on", wallet_parent(), retire_3_add_4().at_epoch(5),
         "validation error (group_epoch): successor group epoch must advance exactly once "
         "(expected 4, got 5)"},
        {"the wallet-seed commitment dropped", wallet_parent(), retire_3_add_4().with_wallet(false),
         seed_error},
        // A state holds its two wallet commitments only as a pair, so a
        // chain-code commitment that appears brings a seed commitment along,
        // and the seed check speaks first.
        {"wallet commitments appearing", roster().tombstoning({8}),
         retire_3_add_4().with_wallet(true), seed_error},
        {"a parent tombstone dropped", wallet_parent(), retire_3_add_4().tombstoning({3}),
         "validation error (tombstoned_logical_ids): successor tombstones must equal the parent "
         "tombstones plus this edge's retirements (expected " +
             id_set({3, 8}) + ", got " + id_set({3}) + ")"},
        {"an extra tombstone", wallet_parent(), retire_3_add_4().tombstoning({3, 8, 9}),
         "validation error (tombstoned_logical_ids): successor tombstones must equal the parent "
         "tombstones plus this edge's retirements (expected " +
             id_set({3, 8}) + ", got " + id_set({3, 8, 9}) + ")"},
        {"a kept member's recovery key changed", wallet_parent(),
         retire_3_add_4().recovery_changed_for({2}),
         "validation error (participants): preserved successor participant changed its recovery "
         "key (expected the parent recovery key, got different recovery key) [party " +
             ce::hex_prefix(auth_key(2)) + "]"},
        {"a certificate fault before all of these",
         wallet_parent(),
         retire_3_add_4().at_epoch(3).with_wallet(false).tombstoning({3, 9}).recovery_changed_for(
             {1, 2}),
         "security violation (insufficient_attestations): required 2 certificate attestations, "
         "found 1",
         {1}},
    };
    for (const auto& c : cases) {
        const auto parent = make_parent(c.parent);
        auto shape = c.child;
        // The child names the same members as contributors that sign its certificate. With two of
        // them the certificate itself passes, and the row's own fault is what gets reported.
        shape.contributors = c.attesters;
        const auto cert = reconfigure_certificate(make_child(parent, shape), c.attesters);
        EXPECT_EQ(
            error_text(ce::verify_successor_certificate_with_public_parent(cert, parent.state)),
            c.error)
            << c.what;
    }
}

}  // namespace
