// The ve-capsule founding end to end (the founded group): what every founder
// installs, the messages of each phase, the wallet, signing with the founded
// key, the dormant member's share from its package, and the journal's check
// of the founding's capsule packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "crypto/secp256k1/schnorr.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/sessions/signing.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "signing_fixture.hpp"

namespace {

using namespace pelu_sessions::test::founding;
using crypto::Bytes;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace sg = pelu_sessions::sessions::signing;
using pelu_types::types::keyshare::KeyShare;

void every_founder_installs_the_same_genesis(FoundedGroup& g) {
    const auto& certificate = g.certificate();
    const auto& child = g.child();
    EXPECT_EQ(child.package_construction_id(), "ve-capsule-secp256k1-v1");
    EXPECT_EQ(child.threshold(), 2);
    EXPECT_EQ(child.group_epoch(), 1u);
    ASSERT_EQ(child.participants().size(), 4u);
    EXPECT_EQ(child.package_entries().size(), 4u);
    EXPECT_EQ(g.packages().size(), 4u);
    // The manifest hashed the packages before the child's id existed; the
    // packages handed out point at the child and hash the same.
    for (const auto& package : g.packages()) {
        EXPECT_EQ(package.from_state_id(), child.parent_state_id());
        EXPECT_EQ(package.to_state_id(), certificate.child_state_id());
        const auto entry = std::find_if(
            child.package_entries().begin(), child.package_entries().end(),
            [&](const auto& e) { return e.logical_identity_id() == package.target_identity_id(); });
        ASSERT_NE(entry, child.package_entries().end());
        EXPECT_EQ(must(package.package_hash()), entry->package_hash());
    }
    EXPECT_EQ(g.contributors(),
              (std::vector<AuthKey>{g.members[0].auth_key, g.members[1].auth_key}));

    // The founding certificate stands on its own, with no trusted parent.
    auto verified = pelu_propagation::certified_edge::verify_founding_certificate(certificate);
    ASSERT_TRUE(verified) << verified.error().to_string();
    std::vector<AuthKey> live;
    for (std::size_t i = 0; i < FoundedGroup::kFounders; ++i) live.push_back(g.members[i].auth_key);
    EXPECT_EQ(verified->attesters, live);
    EXPECT_EQ(verified->authorized_contributors, g.contributors());

    std::optional<crypto::ByteArray<32>> group_key;
    for (std::size_t i = 0; i < FoundedGroup::kFounders; ++i) {
        SCOPED_TRACE("founder " + std::to_string(i));
        const auto& out = g.outputs[i];
        EXPECT_EQ(out.certificate(), certificate);
        EXPECT_EQ(out.packages(), g.packages());
        EXPECT_EQ(must(g.journal.state(g.journal_key(i))), FoundingJournalState::Installed);
        // A repeated confirmation is the journal's to answer: installed stays installed.
        EXPECT_TRUE(g.outputs[i].confirm_installed());

        auto active = rg::load_active_certified_state_from_storage_payload(g.stored[i]);
        ASSERT_TRUE(active) << active.error().to_string();
        EXPECT_EQ(active->active_state_id(), certificate.child_state_id());
        EXPECT_EQ(active->child_public_state(), child);
        EXPECT_EQ(active->publication_records().size(), 4u);
        const KeyShare share = g.share(i);
        EXPECT_EQ(share.own_auth_key, g.members[i].auth_key);
        EXPECT_EQ(share.rank.value, FoundedGroup::kRanks[i]);
        EXPECT_EQ(share.group_epoch, 1u);
        EXPECT_EQ(share.chain_code, child.chain_code());
        if (group_key) {
            EXPECT_EQ(share.group_public_key, *group_key);
        }
        group_key = share.group_public_key;
    }
}

void each_phase_tags_under_its_own_id(FoundedGroup& g) {
    using pelu_sessions::sessions::founding::FoundingPhase;
    EXPECT_EQ(g.session_id.at(4), founding_phase_nonce(g.ceremony_id, FoundingPhase::Construction));
    EXPECT_EQ(g.session_id.at(5), founding_phase_nonce(g.ceremony_id, FoundingPhase::Construction));
    EXPECT_EQ(g.session_id.at(6), founding_phase_nonce(g.ceremony_id, FoundingPhase::Attest));

    // Founders 0 and 1 deal; founder 2, live but no contributor, kept no
    // deltas and sends nothing until its attestation.
    EXPECT_EQ(g.kept_deltas, (std::vector<bool>{true, true, false}));
    const auto& round4 = g.sent.at(4);
    for (std::size_t i : {0u, 1u}) {
        ASSERT_EQ(round4[i].size(), 1u);
        EXPECT_EQ(round4[i][0].round, 4);
        EXPECT_EQ(round4[i][0].recipient, g.members[1 - i].auth_key);
    }
    EXPECT_TRUE(round4[2].empty());
    const auto& round5 = g.sent.at(5);
    EXPECT_EQ(round5[0].size(), 1u);
    EXPECT_EQ(round5[1].size(), 1u);
    EXPECT_TRUE(round5[2].empty());
    for (const auto& sent : g.sent.at(6)) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].round, 6);
        EXPECT_FALSE(sent[0].recipient);
    }
}

void only_the_rank_zero_founder_carries_the_wallet(FoundedGroup& g) {
    EXPECT_EQ(g.announced_wallet, (std::vector<bool>{true, false, false}));
    const auto& round5 = g.sent.at(5);
    EXPECT_TRUE(must(read_construction_fragment_batch(round5[0][0].data)).wallet_material);
    EXPECT_FALSE(must(read_construction_fragment_batch(round5[1][0].data)).wallet_material);

    const auto& child = g.child();
    ASSERT_TRUE(child.wallet_cc_commitment());
    ASSERT_TRUE(child.wallet_seed_commitment());
    for (std::size_t i = 0; i < FoundedGroup::kMembers; ++i) {
        // Roster order is key order: package i is member i's.
        EXPECT_EQ(g.packages()[i].target_identity_id(),
                  child.participants()[i].logical_identity_id());
        EXPECT_EQ(g.packages()[i].auxiliary_sealed_payload().empty(), i != 0) << "member " << i;
    }

    // The rank-0 founder's share carries cc_w, which opens the child's C_w.
    const KeyShare share = g.share(0);
    ASSERT_TRUE(share.wallet_chain_code);
    EXPECT_EQ(pelu_types::wallet_chain_code::wallet_cc_commitment_v1(
                  1, child.parent_state_id().bytes(), share.wallet_chain_code->array()),
              *child.wallet_cc_commitment());
    for (std::size_t i : {1u, 2u}) EXPECT_FALSE(g.share(i).wallet_chain_code);
}

void founders_and_the_dormant_member_sign(FoundedGroup& g) {
    const KeyShare s0 = g.share(0);
    const KeyShare s1 = g.share(1);
    const auto [message, signature] = sign_approval({&s0, &s1}, {&g.members[0], &g.members[1]});
    EXPECT_TRUE(verifies_as_bip340(s0, message, signature));

    // Member 3 took no part: its package and its recovery secret alone give
    // it a share of the certified child, with which it signs beside the
    // rank-0 founder.
    const auto& child = g.child();
    const KeyShare s3 = g.share(FoundedGroup::kDormant);
    EXPECT_TRUE(rg::validate_key_share_matches_child_public_state(s3, child));
    EXPECT_EQ(s3.own_auth_key, g.members[3].auth_key);
    EXPECT_EQ(s3.group_public_key, s0.group_public_key);
    const auto [message3, signature3] =
        sign_approval({&s0, &s3}, {&g.members[0], &g.members[FoundedGroup::kDormant]});
    EXPECT_TRUE(verifies_as_bip340(s3, message3, signature3));
}

void fragments_missing_a_member_are_refused(FoundedGroup& g) {
    EXPECT_EQ(g.missing_identity_error,
              "validation error (forward_share_packages): founding package fragments do not "
              "cover the full roster");
    EXPECT_EQ(g.journal_after_missing_identity, std::nullopt);
}

// The capsule branch, on the packages of the founded group (whose own journal
// took them, checked in full, on prepare and again on mark_attested).
void journal_checks_capsule_packages_in_full(FoundedGroup& g) {
    const auto& child = g.child();
    const auto& packages = g.packages();
    const auto metadata = must(pelu_types::cbor::cbor_to_vec(must(
        SuccessorCertificate::create_founding(child, *g.certificate().founding_dkg_proof(), {}))));
    const auto child_id = g.certificate().child_state_id().bytes();
    const auto payload = must(FoundingRecoveryPayload::seal(crypto::view("recovery data"),
                                                            recovery_key(), g.journal_key(0)));
    const Bytes envelope(payload.bytes().begin(), payload.bytes().end());

    // Member 0's package without its sealed seed list: no longer the package
    // the manifest committed.
    auto stripped = must(ForwardSharePackage(packages[0]).with_auxiliary_sealed_payload({}));
    const auto& entry = *std::find_if(
        child.package_entries().begin(), child.package_entries().end(),
        [&](const auto& e) { return e.logical_identity_id() == stripped.target_identity_id(); });
    const std::string not_committed =
        "validation error (packages): package hash does not match committed manifest hash "
        "(expected " +
        pelu_types::types::keyshare::hex_prefix(entry.package_hash()) + ", got " +
        pelu_types::types::keyshare::hex_prefix(must(stripped.package_hash())) +
        ") [party LogicalIdentityId(" +
        pelu_types::types::keyshare::hex_prefix(entry.logical_identity_id().bytes()) + ")]";
    struct Case {
        const char* name;
        std::vector<ForwardSharePackage> packages;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no packages",
         {},
         "validation error (forward_share_packages): ve-capsule founding PREPARED records require "
         "packages"},
        // The repeat is refused before the second package, which would fail its
        // own check, is looked at.
        {"member 0 twice",
         {packages[0], stripped},
         "validation error (forward_share_packages): founding journal package targets must be "
         "unique"},
        {"one package of four",
         {packages[2]},
         "validation error (forward_share_packages): ve-capsule journal packages must cover the "
         "certified manifest exactly"},
        {"a package the manifest did not commit", {stripped}, not_committed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            text(validate_founding_journal_artifacts(child_id, envelope, metadata, c.packages)),
            c.error);
        InMemoryFoundingJournal journal;
        FoundingPreparedJournalRecord record{crypto::SecretBytes(envelope), c.packages, metadata,
                                             child_id};
        EXPECT_EQ(text(journal.prepare(g.journal_key(0), std::move(record))), c.error);
        EXPECT_EQ(must(journal.state(g.journal_key(0))), std::nullopt);
    }
}

// One founding for all of the above: each test process founds the group anew,
// so its checks run in one test.
TEST(FoundedGroup, FoundedThroughTheCeremony) {
    auto& g = founded_group();
    for (const auto& [name, check] : std::vector<std::pair<const char*, void (*)(FoundedGroup&)>>{
             {"every founder installs the same certified genesis",
              every_founder_installs_the_same_genesis},
             {"each phase tags under its own id and only contributors deal",
              each_phase_tags_under_its_own_id},
             {"only the rank-0 founder draws and carries the wallet",
              only_the_rank_zero_founder_carries_the_wallet},
             {"founders sign and the dormant member recovers its share to sign",
              founders_and_the_dormant_member_sign},
             {"the preparation refuses fragments that miss a member and files nothing",
              fragments_missing_a_member_are_refused},
             {"the journal checks capsule packages in full",
              journal_checks_capsule_packages_in_full},
         }) {
        SCOPED_TRACE(name);
        check(g);
    }
}

}  // namespace
