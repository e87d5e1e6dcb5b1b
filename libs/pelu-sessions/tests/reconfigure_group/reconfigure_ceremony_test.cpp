// The reconfiguration ceremony end to end on the group that the founding
// ceremony made for the tests (threshold 2, members at ranks 0, 1, 1, 1, the
// wallet held by the rank-0 founder): founders 0 and 1 run their ceremony
// sessions through the refresh and the preparation to add a member of rank 1,
// take their durability checkpoints and attest the child; the new member,
// which took no part, adopts the child from its package and signs with a
// contributor. The states the sessions pass through, and the adoption's
// refusals, are checked on the way.
//
// Everything runs in one test: a test process founds the group once, and
// CTest runs every test in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ceremony_fixture.hpp"
#include "crypto/sha256.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_recovery.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"

namespace pelu_sessions::test::ceremony {
namespace {

using namespace sessions::reconfigure_group;
using founding::FoundedGroup;
using pelu_propagation::certified_edge::CertifiedParentState;
using State = ReconfigureGroupCeremonyState;

constexpr std::size_t kNewcomerRecoveryKey = 9;


// Every call a session answers, as the texts of their errors ("<ok>" for
// none), in the order: generate, process, protocol type, nonce, checkpoint.
std::vector<std::string> every_call(ReconfigureGroupCeremonySession& s) {
    return {error_of(s.generate_messages()), error_of(s.process_messages({})),
            error_of(s.protocol_type()), error_of(s.current_nonce()),
            error_of(s.durability_checkpoint())};
}

TEST(ReconfigureCeremony, TwoContributorsAddAMemberThatAdoptsTheChildFromItsPackage) {
    const auto& g = founding::founded_group();
    const auto& parent = g.child();
    const auto parent_id = must(parent.state_id());

    // Every member stays with its recovery key; a new member of rank 1 is
    // enrolled under the parent.
    Ceremony c{parent, {}, crypto::sha256("adding a member to the founded group")};
    for (const auto& p : parent.participants())
        c.children.push_back(must(cs::ChildParticipant::create(
            p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), p.rank(),
            cs::MembershipKind::Preserved, std::nullopt)));
    const auto newcomers = members(1, 3405);
    const founding::Founder newcomer{
        std::make_shared<crypto::p256::PrivateKey>(
            must(crypto::p256::PrivateKey::from_bytes(newcomers[0].key.to_bytes().view()))),
        newcomers[0].auth_key};
    c.children.push_back(capsule_member(newcomers[0], kNewcomerRecoveryKey, 1, parent_id));

    // Founders 0 (rank 0, bringing the seed list sealed to it at the
    // founding) and 1 contribute.
    auto seeds = must(wallet_seed_payload::open_wallet_seed_payload(
        founding::capsule_recovery_secret(0), parent.parent_state_id().bytes(),
        parent.participants()[0].logical_identity_id().bytes(),
        g.packages()[0].auxiliary_sealed_payload()));
    std::vector<Start> starts;
    for (std::size_t i : {0, 1})
        starts.push_back({{g.members[i].key, g.members[i].auth_key}, g.share(i), std::nullopt});
    starts[0].seeds = std::move(seeds);
    CeremonyRun run = start(c, starts);

    // ---- the state walk -----------------------------------------------------------
    auto& first = run.sessions[0];
    EXPECT_EQ(error_of(first.process_messages({})), invalid_state("WaitingForMessages", "Ready"));
    EXPECT_EQ(first.state(), State::Ready);  // and still usable, below
    EXPECT_EQ(error_of(first.durability_checkpoint()),
              invalid_state("AwaitingAttestationSignature", "Ready"));

    // The refresh: three rounds under protocol type 4.
    for (int round = 1; round <= 3; ++round) {
        for (auto& s : run.sessions) EXPECT_EQ(must(s.protocol_type()), 4);
        run.generate();
        EXPECT_TRUE(run.all_in(State::WaitingForMessages));
        EXPECT_EQ(error_of(first.durability_checkpoint()),
                  invalid_state("AwaitingAttestationSignature", "WaitingForMessages"));
        run.deliver();
    }
    // Complete refreshes read Ready; the next call opens the preparation.
    EXPECT_TRUE(run.all_in(State::Ready));
    for (auto& s : run.sessions) {
        EXPECT_EQ(must(s.protocol_type()), 4);
        EXPECT_TRUE(must(s.generate_messages()).empty());
        EXPECT_EQ(s.state(), State::Ready);
        EXPECT_EQ(must(s.protocol_type()), 6);
    }
    // The preparation: two rounds under protocol type 6, then the
    // prepared child.
    for (int round = 1; round <= 2; ++round) {
        run.generate();
        run.deliver();
    }
    EXPECT_TRUE(run.all_in(State::Ready));
    for (auto& s : run.sessions) {
        EXPECT_TRUE(must(s.generate_messages()).empty());
        EXPECT_EQ(s.state(), State::AwaitingAttestationSignature);
        EXPECT_EQ(error_of(s.protocol_type()),
                  invalid_state("message-producing phase", "AwaitingAttestationSignature"));
        EXPECT_EQ(error_of(s.current_nonce()),
                  invalid_state("message-producing phase", "AwaitingAttestationSignature"));
        EXPECT_EQ(error_of(s.generate_messages()),
                  invalid_state("Ready", "AwaitingAttestationSignature"));
        EXPECT_FALSE(s.split_partial_recovery_artifacts());
    }

    // A sub-session's error leaves a session Failed for good: founder 0's
    // refresh of another ceremony is handed an empty round.
    {
        Ceremony other = c;
        other.value = crypto::sha256("another ceremony");
        auto failing = must(open(other, starts[0], run.devices, crypto::os_random()));
        must(failing.generate_messages());
        EXPECT_NE(error_of(failing.process_messages({})), "<ok>");
        EXPECT_EQ(failing.state(), State::Failed);
        EXPECT_EQ(every_call(failing), (std::vector<std::string>{
                                           invalid_state("Ready", "Failed"),
                                           invalid_state("WaitingForMessages", "Failed"),
                                           invalid_state("message-producing phase", "Failed"),
                                           invalid_state("message-producing phase", "Failed"),
                                           invalid_state("AwaitingAttestationSignature", "Failed"),
                                       }));
    }

    // ---- the checkpoints and the certified child ----------------------------------
    std::vector<ReconfigureGroupDurabilityCheckpoint> checkpoints;
    for (const auto& s : run.sessions) checkpoints.push_back(must(s.durability_checkpoint()));
    const auto& child = checkpoints[0].child_public_state;
    const auto child_id = must(child.state_id());
    EXPECT_EQ(must(checkpoints[1].child_public_state.state_id()), child_id);
    EXPECT_EQ(child.participants().size(), 5u);
    EXPECT_EQ(child.group_epoch(), parent.group_epoch() + 1);
    EXPECT_EQ(checkpoints[0].forward_share_packages, checkpoints[1].forward_share_packages);
    std::vector<AuthKey> contributors{g.members[0].auth_key, g.members[1].auth_key};
    std::sort(contributors.begin(), contributors.end());
    EXPECT_EQ(checkpoints[0].attester_auth_keys, contributors);
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_EQ(must(checkpoints[k].pending_key_share.load_key_share()).own_auth_key,
                  g.members[k].auth_key);

    // The contributors attest; the output of founder 0 becomes its pending
    // certified state, one epoch on under the group key of the founding.
    const auto certificate = attested(child, {g.members[0].key.get(), g.members[1].key.get()});
    const auto certified_parent = must(CertifiedParentState::from_public_state(parent));
    auto output = must(ReconfigureGroupOutput::create(
        must(PendingKeyShare::from_key_share(
            must(checkpoints[0].pending_key_share.load_key_share()))),
        child, certificate, checkpoints[0].forward_share_packages));
    const auto head = must(load_active_certified_state_from_storage_payload(
        must(std::move(output).into_pending_certified_state(certified_parent))
            .into_storage_payload()));
    EXPECT_EQ(head.active_state_id(), child_id);
    const auto contributor_share = must(load_active_certified_state_key_share(head));
    EXPECT_EQ(contributor_share.group_public_key, g.share(0).group_public_key);
    EXPECT_TRUE(contributor_share.wallet_chain_code.has_value());

    // ---- the new member adopts the child ------------------------------------------
    const auto newcomer_id = cs::LogicalIdentityId::derive(newcomer.auth_key);
    const auto& packages = checkpoints[0].forward_share_packages;
    const auto& package = *std::find_if(packages.begin(), packages.end(), [&](const auto& p) {
        return p.target_identity_id() == newcomer_id;
    });
    const auto secret = share::recovery_secret(kNewcomerRecoveryKey);
    auto adopted =
        must(recover_reconfigure_group_child_state(certificate, package, certified_parent, secret));
    const auto adopted_head = must(load_active_certified_state_from_storage_payload(
        std::move(adopted).into_storage_payload()));
    EXPECT_EQ(adopted_head.active_state_id(), child_id);
    const auto newcomer_share = must(load_active_certified_state_key_share(adopted_head));
    EXPECT_EQ(newcomer_share.own_auth_key, newcomer.auth_key);

    const founding::Founder contributor{g.members[0].key, g.members[0].auth_key};
    const auto [message, signature] =
        founding::sign_approval({&contributor_share, &newcomer_share}, {&contributor, &newcomer});
    EXPECT_TRUE(founding::verifies_as_bip340(g.share(0), message, signature));

    // Its refusals, each before the secret is used (a zero secret would fail
    // as soon as it is read): a certificate checked against a state that is
    // not its parent stops at its verification; a package that the child did
    // not commit (member 3's founding package) stops at the manifest.
    const crypto::ByteArray<32> unusable{};
    const auto child_as_parent = must(CertifiedParentState::from_public_state(child));
    const auto other_parent =
        recover_reconfigure_group_child_state(certificate, package, child_as_parent, unusable);
    ASSERT_FALSE(other_parent);
    ASSERT_NE(other_parent.error().validation_context(), nullptr);
    EXPECT_EQ(other_parent.error().validation_context()->message,
              "certificate parent_state_id does not match expected parent");
    const auto uncommitted = recover_reconfigure_group_child_state(certificate, g.packages()[3],
                                                                   certified_parent, unusable);
    ASSERT_FALSE(uncommitted);
    ASSERT_NE(uncommitted.error().validation_context(), nullptr);
    EXPECT_EQ(uncommitted.error().validation_context()->field, "forward_share_package");
}

}  // namespace
}  // namespace pelu_sessions::test::ceremony
