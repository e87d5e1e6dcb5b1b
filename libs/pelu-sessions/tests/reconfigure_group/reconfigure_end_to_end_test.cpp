// A reconfiguration end to end on the group that the founding ceremony made
// for the tests (threshold 2, four members at ranks 0, 1, 1, 1, three live
// founders, the wallet held by the rank-0 founder): founders 0 and 1 refresh
// their shares and prepare a child of the four members and one new member of
// rank 1. With their attestations the child becomes the pending certified
// state each of them stores, and the new member recovers its share from its
// package and signs with the rank-0 contributor.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_propagation/certified_edge/public_parent.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "preparation_fixture.hpp"

namespace pelu_sessions::test::prep {
namespace {

using namespace sessions::reconfigure_group;
using founding::FoundedGroup;
using pelu_propagation::certified_edge::CertifiedParentState;

constexpr std::size_t kEndToEndNewcomerRecoveryKey = 7;
constexpr std::size_t kContributors[] = {0, 1};

// The founded parent, the child its members 0 and 1 prepared, and what each
// of them prepared.
struct Reconfigured {
    const FoundedGroup* parent = nullptr;
    std::vector<Device> contributors;
    std::vector<KeyShare> parent_shares;  // the contributors', from their committed states
    founding::Founder newcomer;
    std::vector<PreparedReconfigureGroupArtifacts> prepared;  // per contributor
};

void prepare_child(Reconfigured& r) {
    const auto& g = founding::founded_group();
    r.parent = &g;
    const auto& parent = g.child();
    const auto parent_id = must(parent.state_id());

    // The child: every parent member kept with its recovery key, and a new
    // member of rank 1 enrolled under the parent (the wallet allows one
    // rank-0 member only).
    std::vector<cs::ChildParticipant> children;
    for (const auto& p : parent.participants())
        children.push_back(must(cs::ChildParticipant::create(
            p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), p.rank(),
            cs::MembershipKind::Preserved, std::nullopt)));
    const auto newcomers = members(1, 3304);
    const auto& newcomer = newcomers.front();
    r.newcomer = {std::make_shared<crypto::p256::PrivateKey>(
                      must(crypto::p256::PrivateKey::from_bytes(newcomer.key.to_bytes().view()))),
                  newcomer.auth_key};
    children.push_back(capsule_member(newcomer, kEndToEndNewcomerRecoveryKey, 1, parent_id));

    // What each contributor's ceremony checks before its refresh: its share
    // against the parent, and its wallet input. The rank-0 founder's seed
    // list is the one sealed to it in its founding package.
    const auto seeds = must(wallet_seed_payload::open_wallet_seed_payload(
        founding::capsule_recovery_secret(0), parent.parent_state_id().bytes(),
        parent.participants()[0].logical_identity_id().bytes(),
        g.packages()[0].auxiliary_sealed_payload()));
    std::vector<const KeyShare*> shares;
    std::vector<rg::ReconfigurationWalletInput> wallets;
    PreparationInputs in;
    for (auto i : kContributors) {
        r.contributors.push_back({g.members[i].key, g.members[i].auth_key});
        r.parent_shares.push_back(g.share(i));
    }
    for (std::size_t k = 0; k < r.parent_shares.size(); ++k) {
        const auto& share = r.parent_shares[k];
        const auto checked =
            must(validate_complete_reconfiguration_parent(share, parent, children));
        in.parent_state_id = checked.parent_state_id;
        in.fingerprints = checked.recovery_key_fingerprints;
        wallets.push_back(must(validate_reconfiguration_wallet_input(
            share, parent, share.rank.value == 0 ? std::optional(seeds.clone()) : std::nullopt)));
        shares.push_back(&share);
    }
    in.tombstones = parent.tombstoned_logical_ids();
    for (const auto& e : r.parent_shares[0].ranked_roster())
        in.ranked_roster.emplace_back(e.auth_key, e.rank.value);
    in.children = std::move(children);
    in.ceremony = crypto::sha256("the reconfiguration ceremony");

    // The refresh, then both rounds of the preparation.
    const auto refreshed = refresh(r.contributors, shares, in.ceremony);
    Exchange<ReconfigureGroupPreparationSession> run;
    run.protocol = sessions::protocol_byte::kReconfigure;
    run.devices = r.contributors;
    for (std::size_t k = 0; k < refreshed.size(); ++k)
        run.sessions.push_back(must(prepare(in, refreshed[k], std::move(wallets[k]))));
    run.round();
    run.round();
    for (auto& s : run.sessions) {
        if (s.state() != ReconfigureGroupState::Ready || !must(s.generate_messages()).empty() ||
            s.state() != ReconfigureGroupState::Complete)
            throw std::runtime_error("preparation did not complete");
        r.prepared.push_back(must(std::move(s).finalize()));
    }
}

const Reconfigured& reconfigured() {
    static Reconfigured r;
    static const bool done = (prepare_child(r), true);
    (void)done;
    return r;
}

// One test for the whole road: CTest runs every test in a process of its own,
// so each test would found and prepare again.
TEST(ReconfigureEndToEnd, AttestedChildBecomesThePendingStateAndTheNewMemberSigns) {
    const auto& r = reconfigured();
    const auto& parent = r.parent->child();
    const auto& a = r.prepared[0];
    const auto& b = r.prepared[1];
    const auto& child = a.child_public_state();
    const auto child_id = must(child.state_id());
    EXPECT_EQ(must(b.child_public_state().state_id()), child_id);
    EXPECT_EQ(must(a.statement_hash()), must(b.statement_hash()));
    EXPECT_EQ(must(a.attestation_signing_message()), must(b.attestation_signing_message()));
    EXPECT_EQ(child.participants().size(), 5u);
    EXPECT_EQ(a.forward_share_packages().size(), 5u);

    // Each contributor signs what its session prepared.
    const auto message = must(a.attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (const auto& d : r.contributors)
        attestations.push_back(
            {d.auth_key, pelu_types::p256_ecdsa::sign_low_s_der(*d.key, message)});
    std::sort(attestations.begin(), attestations.end(),
              [](const auto& x, const auto& y) { return x.attester_id < y.attester_id; });
    const auto certificate = must(cs::SuccessorCertificate::create(child, std::move(attestations)));
    EXPECT_EQ(certificate.certificate_statement_hash(), must(a.statement_hash()));
    // What every device checks of a head in its history holds too: the
    // epoch one on, the wallet commitments carried over.
    EXPECT_TRUE(pelu_propagation::certified_edge::verify_successor_certificate_with_public_parent(
        certificate, parent));

    const auto certified_parent = must(CertifiedParentState::from_public_state(parent));
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("contributor " + std::to_string(k));
        const auto& mine = r.prepared[k];
        auto output = must(ReconfigureGroupOutput::create(
            must(PendingKeyShare::from_key_share(
                must(KeyShare::from_bytes(mine.local_pending_share()->bytes())))),
            mine.child_public_state(), certificate, mine.forward_share_packages()));
        const auto stored = must(std::move(output).into_pending_certified_state(certified_parent))
                                .into_storage_payload();

        // What the device stores loads back as its head: the child, one
        // epoch on, under the parent's group key, with this member's share.
        const auto active = must(load_active_certified_state_from_storage_payload(stored));
        EXPECT_EQ(active.active_state_id(), child_id);
        EXPECT_EQ(active.child_public_state().group_epoch(), parent.group_epoch() + 1);
        EXPECT_EQ(active.publication_records().size(), 5u);
        const auto share = must(load_active_certified_state_key_share(active));
        EXPECT_EQ(share.own_auth_key, r.contributors[k].auth_key);
        EXPECT_EQ(share.group_public_key, r.parent_shares[k].group_public_key);
        EXPECT_EQ(share.group_epoch, parent.group_epoch() + 1);
        EXPECT_EQ(share.wallet_chain_code.has_value(), share.rank.value == 0);
    }

    // The new member recovers its share from its package with its recovery
    // secret alone.
    const auto target_id = cs::LogicalIdentityId::derive(r.newcomer.auth_key);
    const auto& target =
        *std::find_if(child.participants().begin(), child.participants().end(),
                      [&](const auto& p) { return p.logical_identity_id() == target_id; });
    const auto& package =
        *std::find_if(a.forward_share_packages().begin(), a.forward_share_packages().end(),
                      [&](const auto& p) { return p.target_identity_id() == target_id; });

    auto pending = must(ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
        package, target, child, a.attester_auth_keys(),
        share::recovery_secret(kEndToEndNewcomerRecoveryKey)));
    const auto newcomer_share = must(must(validate_local_child_share(std::move(pending), child))
                                         .into_storage_payload()
                                         .load_key_share());
    EXPECT_EQ(newcomer_share.own_auth_key, r.newcomer.auth_key);
    EXPECT_EQ(newcomer_share.group_public_key, r.parent_shares[0].group_public_key);

    // The rank-0 contributor's child share and the new member's sign together
    // under the group key that the founding made.
    const auto contributor_share = must(KeyShare::from_bytes(a.local_pending_share()->bytes()));
    const founding::Founder contributor{r.contributors[0].key, r.contributors[0].auth_key};
    const auto [signed_message, signature] =
        founding::sign_approval({&contributor_share, &newcomer_share}, {&contributor, &r.newcomer});
    EXPECT_TRUE(founding::verifies_as_bip340(r.parent_shares[0], signed_message, signature));
}

}  // namespace
}  // namespace pelu_sessions::test::prep
