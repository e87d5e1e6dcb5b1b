// A reconfiguration end to end on a group founded through the ceremony: a
// 2-of-3 group (ranks 0, 0, 1 in key order, "ve-capsule-secp256k1-v1", the
// two rank-0 members live, the third dormant with its share in a package).
// Its two live members refresh their shares and prepare a child of the three
// members and one new member; with their attestations the child becomes the
// pending certified state each stores, and the new member recovers its share
// from its package and signs with a contributor.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "founded_group_fixture.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "preparation_fixture.hpp"

namespace pelu_sessions::test::prep {
namespace {

using namespace sessions::reconfigure_group;
using pelu_propagation::certified_edge::CertifiedParentState;
using pelu_types::types::stored_certified_state::StoredCertifiedStatePayload;

constexpr std::size_t kNewcomerRecoveryKey = 7;

// The founded parent, the child its live members prepared, and what each of
// them prepared.
struct Reconfigured {
    std::vector<founding::Founder> members;  // key order
    std::vector<Device> contributors;        // the live founders, key order
    std::optional<cs::ChildPublicState> parent;
    cs::StateId parent_id;
    std::vector<KeyShare> parent_shares;  // the contributors', loaded from their stored states
    founding::Founder newcomer;
    std::vector<cs::ChildParticipant> children;
    std::vector<PreparedReconfigureGroupArtifacts> prepared;  // per contributor
};

void found_and_prepare(Reconfigured& r) {
    namespace f = founding;
    // The founding.
    r.members = f::founders(3, 3303);
    std::vector<AuthKey> live{r.members[0].auth_key, r.members[1].auth_key};
    const auto config = f::must(f::FoundingConfig::create(
        f::capsule_roster(r.members, {0, 0, 1}), live, 2,
        cs::PackageConstructionId::VeCapsuleSecp256k1V1, std::nullopt, false));
    auto run =
        f::start({r.members[0], r.members[1]}, config, crypto::sha256("the parent's founding"), 33);
    run.key_generation();
    run.begin_construction();
    run.round();  // 4
    run.round();  // 5
    run.attest();
    run.round();  // 6
    std::vector<StoredCertifiedStatePayload> stored;
    for (auto& s : run.sessions) {
        auto output = f::must(std::move(s).finalize());
        stored.push_back(f::must(output.take_pending_certified_state()).into_storage_payload());
        f::must_ok(output.confirm_installed());
        if (!r.parent) r.parent = output.certificate().child_public_state();
    }
    r.parent_id = must(r.parent->state_id());

    // Each live member loads its committed state, as a device does before a
    // change; the ceremony checks its share against the parent.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto active = must(load_active_certified_state_from_storage_payload(stored[i]));
        r.parent_shares.push_back(must(load_active_certified_state_key_share(active)));
        r.contributors.push_back({r.members[i].key, r.members[i].auth_key});
    }

    // The child: every parent member kept with its recovery key, and a new
    // rank-0 member enrolled under the parent.
    for (const auto& p : r.parent->participants())
        r.children.push_back(must(cs::ChildParticipant::create(
            p.auth_key(), p.recovery_key_type(), p.recovery_public_key(), p.rank(),
            cs::MembershipKind::Preserved, std::nullopt)));
    const auto newcomers = members(1, 3304);
    const auto& newcomer = newcomers.front();
    r.newcomer = {std::make_shared<crypto::p256::PrivateKey>(
                      must(crypto::p256::PrivateKey::from_bytes(newcomer.key.to_bytes().view()))),
                  newcomer.auth_key};
    r.children.push_back(capsule_member(newcomer, kNewcomerRecoveryKey, 0, r.parent_id));

    PreparationInputs in;
    const auto checked =
        must(validate_complete_reconfiguration_parent(r.parent_shares[0], *r.parent, r.children));
    in.parent_state_id = checked.parent_state_id;
    in.fingerprints = checked.recovery_key_fingerprints;
    in.tombstones = r.parent->tombstoned_logical_ids();
    for (const auto& e : r.parent_shares[0].ranked_roster())
        in.ranked_roster.emplace_back(e.auth_key, e.rank.value);
    in.children = r.children;
    in.ceremony = crypto::sha256("the reconfiguration ceremony");

    // The refresh, then both rounds of the preparation.
    const auto refreshed =
        refresh(r.contributors, {&r.parent_shares[0], &r.parent_shares[1]}, in.ceremony);
    auto preparation = start_preparation(in, r.contributors, refreshed);
    preparation.round();
    preparation.round();
    for (auto& s : preparation.sessions) {
        if (s.state() != ReconfigureGroupState::Ready || !must(s.generate_messages()).empty() ||
            s.state() != ReconfigureGroupState::Complete)
            throw std::runtime_error("preparation did not complete");
        r.prepared.push_back(must(std::move(s).finalize()));
    }
}

const Reconfigured& reconfigured() {
    static Reconfigured r;
    static const bool done = (found_and_prepare(r), true);
    (void)done;
    return r;
}

TEST(ReconfigureEndToEnd, ContributorsAgreeAndTheAttestedChildBecomesTheirPendingState) {
    const auto& r = reconfigured();
    const auto& a = r.prepared[0];
    const auto& b = r.prepared[1];
    const auto child_id = must(a.child_public_state().state_id());
    EXPECT_EQ(must(b.child_public_state().state_id()), child_id);
    EXPECT_EQ(must(a.statement_hash()), must(b.statement_hash()));
    EXPECT_EQ(must(a.attestation_signing_message()), must(b.attestation_signing_message()));
    EXPECT_EQ(a.forward_share_packages().size(), 4u);
    EXPECT_EQ(a.child_public_state().participants().size(), 4u);

    // Each contributor signs what its session prepared.
    const auto message = must(a.attestation_signing_message());
    std::vector<cs::ThresholdAttestation> attestations;
    for (const auto& d : r.contributors)
        attestations.push_back(
            {d.auth_key, pelu_types::p256_ecdsa::sign_low_s_der(*d.key, message)});
    const auto certificate =
        must(cs::SuccessorCertificate::create(a.child_public_state(), std::move(attestations)));
    EXPECT_EQ(certificate.certificate_statement_hash(), must(a.statement_hash()));

    const auto parent = must(CertifiedParentState::from_public_state(*r.parent));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("contributor " + std::to_string(i));
        const auto& mine = r.prepared[i];
        auto output = must(ReconfigureGroupOutput::create(
            must(PendingKeyShare::from_key_share(
                must(KeyShare::from_bytes(mine.local_pending_share()->bytes())))),
            mine.child_public_state(), certificate, mine.forward_share_packages()));
        const auto stored =
            must(std::move(output).into_pending_certified_state(parent)).into_storage_payload();

        // What the device stores loads back as its head: the child, one
        // epoch on, under the parent's group key, with this member's share.
        const auto active = must(load_active_certified_state_from_storage_payload(stored));
        EXPECT_EQ(active.active_state_id(), child_id);
        EXPECT_EQ(active.child_public_state().group_epoch(), r.parent->group_epoch() + 1);
        EXPECT_EQ(active.publication_records().size(), 4u);
        const auto share = must(load_active_certified_state_key_share(active));
        EXPECT_EQ(share.own_auth_key, r.contributors[i].auth_key);
        EXPECT_EQ(share.group_public_key, r.parent_shares[i].group_public_key);
        EXPECT_EQ(share.group_epoch, r.parent->group_epoch() + 1);
    }
}

TEST(ReconfigureEndToEnd, NewMemberRecoversItsShareFromItsPackageAndSignsWithAContributor) {
    const auto& r = reconfigured();
    const auto& prepared = r.prepared[0];
    const auto& child = prepared.child_public_state();
    const auto target_id = cs::LogicalIdentityId::derive(r.newcomer.auth_key);
    const auto& target =
        *std::find_if(child.participants().begin(), child.participants().end(),
                      [&](const auto& p) { return p.logical_identity_id() == target_id; });
    const auto& package = *std::find_if(
        prepared.forward_share_packages().begin(), prepared.forward_share_packages().end(),
        [&](const auto& p) { return p.target_identity_id() == target_id; });

    auto pending = must(ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
        package, target, child, prepared.attester_auth_keys(),
        share::recovery_secret(kNewcomerRecoveryKey)));
    const auto recovered =
        must(validate_local_child_share(std::move(pending), child)).into_storage_payload();
    const auto newcomer_share = must(recovered.load_key_share());
    EXPECT_EQ(newcomer_share.own_auth_key, r.newcomer.auth_key);
    EXPECT_EQ(newcomer_share.group_public_key, r.parent_shares[0].group_public_key);

    // A contributor's child share and the new member's sign together under
    // the group key that the founding made.
    const auto contributor_share =
        must(KeyShare::from_bytes(r.prepared[1].local_pending_share()->bytes()));
    const founding::Founder contributor{r.contributors[1].key, r.contributors[1].auth_key};
    const auto [message, signature] =
        founding::sign_approval({&newcomer_share, &contributor_share}, {&r.newcomer, &contributor});
    EXPECT_TRUE(founding::verifies_as_bip340(r.parent_shares[0], message, signature));
}

}  // namespace
}  // namespace pelu_sessions::test::prep
