// The split-partial construction on a group that the key generation made
// (ranked 2-of-3, ranks 0, 0, 1 in key order) and whose state is package-free:
// member 1 leaves, and member 0 (rank 0, the keeper) and member 2 (rank 1,
// the sealer) add one recovery member of rank 1. The keeper's and the
// sealer's partials must add up to the new member's verifying share, and the
// sealer's capsule must open under the context a recovering member rebuilds
// from the certified child.
//
// Each contributor has a twin: a session of the same device on the same
// inputs and random seed, given the same batches, which therefore sends the
// same messages. The altered batches go to the twins, so that the
// contributors themselves can finish. The single steps of the rounds are
// driven on their own below, where a session would stop at an earlier check.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ceremony_fixture.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_recovery.hpp"
#include "pelu_sessions/sessions/reconfigure_group/split_partial.hpp"
#include "pelu_types/cbor.hpp"
#include "preparation_fixture.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/sealing/context.hpp"

namespace pelu_sessions::test::prep {
namespace {

using namespace sessions::reconfigure_group;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using pelu_types::types::keyshare::hex_prefix;
using Session = ReconfigureGroupPreparationSession;

constexpr std::size_t kKeeper = 0;  // member 0, rank 0
constexpr std::size_t kSealer = 2;  // member 2, rank 1
constexpr std::size_t kTargetRecoveryKey = 3;

const Member& split_newcomer() {
    static const auto m = members(2, 3501);
    return m[0];
}

const std::string kSplitType(cs::kSplitPartialRecoveryKeyType);

// The package-free parent at epoch 4, and the contributors' shares
// refreshed to epoch 5.
struct Parent {
    cs::ChildPublicState state;
    cs::StateId id;
    std::vector<Device> contributors;  // the keeper, then the sealer
    std::vector<KeyShare> shares;
    std::vector<sessions::RankedKey> roster;
};
const Parent& parent() {
    static const Parent p = [] {
        const auto& g = group();
        auto state = reconfigure::group_state(g);
        const auto id = must(state.state_id());
        std::vector<Device> contributors;
        for (std::size_t i : {kKeeper, kSealer})
            contributors.push_back({g.members[i].key, g.members[i].auth_key});
        const auto keeper = reconfigure::share_of(g, kKeeper);
        const auto sealer = reconfigure::share_of(g, kSealer);
        auto shares = refresh(contributors, {&keeper, &sealer}, crypto::sha256("split refresh"));
        std::vector<sessions::RankedKey> roster;
        for (const auto& e : keeper.ranked_roster()) roster.emplace_back(e.auth_key, e.rank.value);
        return Parent{std::move(state), id, std::move(contributors), std::move(shares),
                      std::move(roster)};
    }();
    return p;
}

// The keeper and the sealer stay with their own keys; member 1 leaves; the
// newcomer joins at rank 1.
std::vector<cs::ChildParticipant> split_roster() {
    const auto& g = group();
    return {own_key_member(g.members[kKeeper].auth_key, 0, kSplitType),
            own_key_member(g.members[kSealer].auth_key, 1, kSplitType),
            split_partial_new_member(split_newcomer(), kTargetRecoveryKey, 1, parent().id)};
}

PreparationInputs split_inputs(std::vector<cs::ChildParticipant> children) {
    PreparationInputs in;
    in.parent_state_id = parent().id;
    in.ranked_roster = parent().roster;
    in.fingerprints = fingerprints_of(children);
    in.children = std::move(children);
    in.ceremony = crypto::sha256("split-partial ceremony");
    return in;
}

// Contributor k's session drawing from `rng`.
Session open(const PreparationInputs& in, std::size_t k, crypto::RandomSource& rng) {
    return must(Session::new_with_parent_recovery_key_fingerprints(
        in.parent_state_id, parent().shares[k], in.ranked_roster, in.fingerprints, in.tombstones,
        {}, in.children, in.ceremony, std::nullopt, rng));
}

// Contributor `sender`'s message tagged for `receiver`'s current nonce.
ProtocolMessage retag(const Session& receiver, std::size_t sender, ProtocolMessage m) {
    const auto canonical = sessions::auth::canonicalize(sessions::protocol_byte::kReconfigure,
                                                        receiver.current_nonce(), m);
    m.auth_tag =
        pelu_types::p256_ecdsa::sign_low_s_der(*parent().contributors[sender].key, canonical);
    return m;
}

crypto::ByteArray<33> plus_generator(const crypto::ByteArray<33>& point) {
    return *(*Point::from_sec1(point) + Point::generator()).to_compressed();
}

// The newcomer's verifying share in the child's key package.
crypto::ByteArray<33> verifying_share_of(const cs::ChildPublicState& child, const AuthKey& key) {
    const auto package =
        must(quorix_core::keys::PublicKeyPackage::deserialize(child.public_key_package()));
    const auto id = must(pelu_dkg::auth_key_to_identifier(key));
    return must(quorix_secp256k1_tr::Secp256K1Group::serialize(package.verifying_shares().at(id)));
}

// ---- the whole construction ----------------------------------------------------------

TEST(SplitPartial, KeeperAndSealerSplitTheNewMembersShareAndTheChildCommitsIt) {
    const auto& p = parent();
    const auto in = split_inputs(split_roster());
    const auto target_id = cs::LogicalIdentityId::derive(split_newcomer().auth_key);
    const AuthKey& keeper_key = p.contributors[0].auth_key;
    const AuthKey& sealer_key = p.contributors[1].auth_key;

    crypto::DeterministicRandom keeper_rng(1), sealer_rng(2), keeper_twin_rng(1),
        sealer_twin_rng(2);
    Exchange<Session> run;
    run.protocol = sessions::protocol_byte::kReconfigure;
    run.devices = p.contributors;
    run.sessions.push_back(open(in, 0, keeper_rng));
    run.sessions.push_back(open(in, 1, sealer_rng));
    auto keeper_twin = open(in, 0, keeper_twin_rng);
    auto sealer_twin = open(in, 1, sealer_twin_rng);
    const auto deliver = [&] {
        ASSERT_TRUE(run.sessions[0].process_messages(run.batch_for(0), keeper_rng));
        ASSERT_TRUE(run.sessions[1].process_messages(run.batch_for(1), sealer_rng));
    };

    // Round 1: the nonce broadcast, then one delta for the newcomer to the
    // other contributor.
    run.generate();
    must(keeper_twin.generate_messages());
    must(sealer_twin.generate_messages());
    ASSERT_EQ(run.outgoing[0].size(), 2u);
    const auto& delta_message = run.outgoing[0][1];
    EXPECT_EQ(delta_message.round, 1);
    EXPECT_EQ(delta_message.recipient, sealer_key);
    const auto deltas = must(read_split_partial_delta_batch(delta_message.data));
    ASSERT_EQ(deltas.entries.size(), 1u);
    EXPECT_EQ(deltas.entries[0].logical_identity_id, target_id);
    EXPECT_EQ(deltas.entries[0].delta.size(), 32u);

    // The keeper's delta sent to everyone: its nonce broadcast holds the
    // sender's broadcast slot of round 1 already, so the batch is refused as
    // a duplicate before the delta is read, and the twin is still usable.
    auto broadcast = run.batch_for(1);
    ASSERT_EQ(broadcast.size(), 2u);
    broadcast[1].recipient.reset();
    broadcast[1] = retag(sealer_twin, 0, broadcast[1]);
    EXPECT_EQ(error_of(sealer_twin.process_messages(broadcast, sealer_twin_rng)),
              "security violation (duplicate_message): duplicate message received [sender " +
                  tag(keeper_key) + "] [round 1]");
    EXPECT_EQ(sealer_twin.state(), ReconfigureGroupState::WaitingForMessages);
    ASSERT_TRUE(keeper_twin.process_messages(run.batch_for(0), keeper_twin_rng));
    ASSERT_TRUE(sealer_twin.process_messages(run.batch_for(1), sealer_twin_rng));
    deliver();

    // Round 2: each broadcasts its commitment; the sealer with its capsule's
    // digest.
    run.generate();
    ASSERT_EQ(run.outgoing[0].size(), 1u);
    ASSERT_EQ(run.outgoing[1].size(), 1u);
    const auto keeper_says = must(read_split_partial_commitment_broadcast(run.outgoing[0][0].data));
    const auto sealer_says = must(read_split_partial_commitment_broadcast(run.outgoing[1][0].data));
    EXPECT_FALSE(run.outgoing[0][0].recipient);
    EXPECT_EQ(keeper_says.commitment.size(), 33u);
    EXPECT_FALSE(keeper_says.sealed_partial_digest);
    ASSERT_TRUE(sealer_says.sealed_partial_digest);
    // The twins, given the same batches, say the same.
    const auto keeper_twin_says = must(keeper_twin.generate_messages());
    const auto sealer_twin_says = must(sealer_twin.generate_messages());
    ASSERT_EQ(keeper_twin_says.size(), 1u);
    ASSERT_EQ(sealer_twin_says.size(), 1u);
    EXPECT_EQ(keeper_twin_says[0].data, run.outgoing[0][0].data);
    EXPECT_EQ(sealer_twin_says[0].data, run.outgoing[1][0].data);

    // A sealer's commitment one generator off does not add up to the
    // newcomer's verifying share.
    auto off = sealer_says;
    std::array<std::uint8_t, 33> b{};
    std::copy(off.commitment.begin(), off.commitment.end(), b.begin());
    const auto b_plus_g = plus_generator(b);
    off.commitment.assign(b_plus_g.begin(), b_plus_g.end());
    auto off_message = run.outgoing[1][0];
    off_message.data = must(pelu_types::cbor::cbor_to_vec(off));
    EXPECT_EQ(error_of(keeper_twin.process_messages(std::vector{retag(keeper_twin, 1, off_message)},
                                                    keeper_twin_rng)),
              failed("split-partial commitments do not sum to the certified recovery verifying "
                     "share (A + B != VS_rec)"));
    EXPECT_EQ(keeper_twin.state(), ReconfigureGroupState::Failed);
    // A keeper publishing a digest as if it had sealed.
    auto sealing_keeper = keeper_says;
    sealing_keeper.sealed_partial_digest = *sealer_says.sealed_partial_digest;
    auto keeper_message = run.outgoing[0][0];
    keeper_message.data = must(pelu_types::cbor::cbor_to_vec(sealing_keeper));
    EXPECT_EQ(error_of(sealer_twin.process_messages(
                  std::vector{retag(sealer_twin, 0, keeper_message)}, sealer_twin_rng)),
              failed("the keeper contributor must not publish a sealed partial"));

    // Both finish with one child and no package for anyone.
    deliver();
    std::vector<PreparedReconfigureGroupArtifacts> prepared;
    for (auto& s : run.sessions) {
        EXPECT_TRUE(must(s.generate_messages()).empty());
        EXPECT_EQ(s.state(), ReconfigureGroupState::Complete);
        prepared.push_back(must(std::move(s).finalize()));
    }
    const auto& child = prepared[0].child_public_state();
    const auto child_id = must(child.state_id());
    EXPECT_EQ(prepared[1].child_public_state(), child);
    EXPECT_EQ(must(child.package_construction()),
              cs::PackageConstructionId::SplitPartialSecp256k1V1);
    EXPECT_EQ(child.group_epoch(), p.state.group_epoch() + 1);
    // The child keeps its roster in its own order.
    ASSERT_EQ(child.participants().size(), in.children.size());
    for (const auto& member : in.children)
        EXPECT_NE(std::find(child.participants().begin(), child.participants().end(), member),
                  child.participants().end());
    EXPECT_EQ(child.retired_logical_ids(),
              std::vector{cs::LogicalIdentityId::derive(group().members[1].auth_key)});
    for (const auto& a : prepared) EXPECT_TRUE(a.forward_share_packages().empty());

    // A + B is the newcomer's verifying share in the child's key package.
    const auto keeper_artifacts = *prepared[0].split_partial_recovery_artifacts();
    const auto sealer_artifacts = *prepared[1].split_partial_recovery_artifacts();
    const auto& manifest = sealer_artifacts.manifest;
    EXPECT_EQ(keeper_artifacts.manifest, manifest);
    EXPECT_EQ(crypto::Bytes(manifest.a_point().begin(), manifest.a_point().end()),
              keeper_says.commitment);
    EXPECT_EQ(crypto::Bytes(manifest.b_point().begin(), manifest.b_point().end()),
              sealer_says.commitment);
    const auto vs_rec = verifying_share_of(child, split_newcomer().auth_key);
    EXPECT_EQ(manifest.vs_rec(), vs_rec);
    EXPECT_EQ((*Point::from_sec1(manifest.a_point()) + *Point::from_sec1(manifest.b_point()))
                  .to_compressed(),
              std::optional(vs_rec));
    EXPECT_EQ(manifest.k_rec(), share::recovery_public_key(kTargetRecoveryKey));
    EXPECT_EQ(manifest.recovery_target_id(), target_id.bytes());

    // Only the sealer holds its capsule; both know its digest.
    EXPECT_FALSE(keeper_artifacts.sealed_partial);
    ASSERT_TRUE(sealer_artifacts.sealed_partial);
    EXPECT_EQ(crypto::sha256(*sealer_artifacts.sealed_partial), *sealer_says.sealed_partial_digest);
    EXPECT_EQ(keeper_artifacts.sealed_partial_digest, *sealer_says.sealed_partial_digest);
    EXPECT_EQ(manifest.sealed_partial_digest(), *sealer_says.sealed_partial_digest);

    // The capsule seals B's secret to K_rec and verifies under the context a
    // recovering member rebuilds from the certified child; under the
    // context of another epoch it does not.
    const auto capsule =
        must(ve_capsule::capsule::Capsule::from_canonical_bytes(*sealer_artifacts.sealed_partial));
    EXPECT_EQ(capsule.commitment.to_compressed(), std::optional(manifest.b_point()));
    const auto target = must(split_partial_recovery_target(child.participants()));
    EXPECT_EQ(target.logical_identity_id, target_id);
    const auto k_rec = must(ve_capsule::capsule::PublicKey::from_canonical_bytes(target.k_rec));
    const auto verifies = [&](std::uint32_t epoch) {
        const auto seal =
            must(split_partial_seal_context(child.public_key_package(), epoch, child.chain_code(),
                                            child.parent_state_id(), target));
        const ve_capsule::context::OwnedContext context(
            crypto::view(ve_capsule::capsule::SplitPartialContext::kDomain),
            seal.context_binding_bytes());
        return ve_capsule::composite::verify_with_binding(capsule.proof, capsule.commitment,
                                                          k_rec.point(), {}, context)
            .has_value();
    };
    EXPECT_TRUE(verifies(child.group_epoch()));
    EXPECT_FALSE(verifies(child.group_epoch() + 1));

    // The newcomer's manifest entry is the manifest's digest; the others'
    // are their self-held entry hashes; every entry names both contributors.
    std::vector<AuthKey> contributors{keeper_key, sealer_key};
    std::sort(contributors.begin(), contributors.end());
    EXPECT_EQ(child.package_entries().size(), 3u);
    for (const auto& member : child.participants()) {
        const auto entry_of_member = std::find_if(
            child.package_entries().begin(), child.package_entries().end(),
            [&](const auto& e) { return e.logical_identity_id() == member.logical_identity_id(); });
        ASSERT_NE(entry_of_member, child.package_entries().end());
        const auto& entry = *entry_of_member;
        EXPECT_EQ(entry.contributor_set(), contributors);
        EXPECT_EQ(entry.package_hash(), member.logical_identity_id() == target_id
                                            ? must(manifest.manifest_digest())
                                            : must(split_partial_self_held_entry_hash(member)));
    }
    // Each contributor's pending share is its share of the child.
    for (std::size_t k = 0; k < 2; ++k) {
        const auto share = must(KeyShare::from_bytes(prepared[k].local_pending_share()->bytes()));
        EXPECT_EQ(share.own_auth_key, p.contributors[k].auth_key);
        EXPECT_TRUE(pelu_types::types::stored_certified_state::
                        validate_stored_key_share_matches_child_public_state(share, child));
    }

    // Neither this child nor a package-free one has packages a member
    // could recover its share from. The certificate verifies against the
    // parent, so the adoption stops at the construction, before it looks at
    // the package or the secret.
    const auto certificate =
        attested(child, {p.contributors[0].key.get(), p.contributors[1].key.get()});
    const auto certified_parent =
        must(pelu_propagation::certified_edge::CertifiedParentState::from_public_state(p.state));
    const auto package = must(cs::ForwardSharePackage::create(
        target_id, in.children[2].recovery_key_fingerprint(), p.id, child_id,
        {must(cs::ForwardShareFragment::new_with_recovery_hint(keeper_key, crypto::Bytes(1, 0), {},
                                                               {}))},
        {}));
    const auto unsupported = [](std::string name) {
        return pelu_types::error::CryptoError::validation(
                   "package_construction_id",
                   "unsupported reconfiguration package construction \"" + name +
                       "\" for target recovery",
                   std::nullopt, "target-recovery supported package construction", name)
            .to_string();
    };
    EXPECT_EQ(error_of(recover_reconfigure_group_child_state(certificate, package, certified_parent,
                                                             crypto::ByteArray<32>{})),
              unsupported("split-partial-secp256k1-v1"));
    EXPECT_EQ(error_of(validate_supported_target_recovery_package_construction(p.state)),
              unsupported("none-all-live-v1"));

    // A roster with a second new member is refused when the session is
    // built.
    auto two_new = split_roster();
    two_new.push_back(split_partial_new_member(members(2, 3501)[1], 4, 1, p.id));
    crypto::DeterministicRandom rng(3);
    EXPECT_EQ(error_of(Session::new_with_parent_recovery_key_fingerprints(
                  in.parent_state_id, p.shares[0], in.ranked_roster, fingerprints_of(two_new),
                  in.tombstones, {}, two_new, in.ceremony, std::nullopt, rng)),
              failed("split-partial roster must add exactly one recovery member"));
}

// The ceremony session runs the same construction after its refresh (from
// the members' unrefreshed shares) and keeps what the preparation left
// beside the child; the checkpoint carries no package.
TEST(SplitPartial, TheCeremonyKeepsTheRecoveryArtifacts) {
    const auto& p = parent();
    const ceremony::Ceremony c{p.state, split_roster(), crypto::sha256("split-partial ceremony")};
    std::vector<ceremony::Start> starts;
    for (std::size_t k = 0; k < 2; ++k)
        starts.push_back({p.contributors[k],
                          reconfigure::share_of(group(), k == 0 ? kKeeper : kSealer),
                          std::nullopt});
    auto run = ceremony::start(c, starts);
    run.run_to_checkpoint();
    for (std::size_t k = 0; k < 2; ++k) {
        auto& s = run.sessions[k];
        ASSERT_TRUE(s.split_partial_recovery_artifacts());
        EXPECT_EQ(s.split_partial_recovery_artifacts()->sealed_partial.has_value(), k == 1);
        const auto checkpoint = must(s.durability_checkpoint());
        EXPECT_EQ(must(checkpoint.child_public_state.package_construction()),
                  cs::PackageConstructionId::SplitPartialSecp256k1V1);
        EXPECT_TRUE(checkpoint.forward_share_packages.empty());
    }
    EXPECT_EQ(run.sessions[0].split_partial_recovery_artifacts()->manifest,
              run.sessions[1].split_partial_recovery_artifacts()->manifest);
}

// ---- the rounds' steps on their own --------------------------------------------------

// The newcomer as the recovery target under some parent.
SplitPartialRecoveryTarget some_target() {
    return must(split_partial_recovery_target(std::vector{split_partial_new_member(
        split_newcomer(), kTargetRecoveryKey, 1, cs::StateId(crypto::sha256("some parent")))}));
}

ProtocolMessage delta_message(const AuthKey& from, std::optional<AuthKey> to,
                              std::vector<cs::LogicalIdentityId> targets, crypto::Bytes delta) {
    ReconfigurePreparationDeltaBatch batch;
    for (const auto& t : targets) batch.entries.push_back({t, crypto::SecretBytes(delta)});
    return {1, from, to, must(pelu_types::cbor::cbor_to_vec(batch)), std::nullopt};
}

// The sealer's delta round: the keeper's directed delta (7) and its own
// (5) make its partial. The checks run message by message, in batch order.
TEST(SplitPartial, DeltaRoundTakesOneDeltaForTheTargetFromEveryOtherContributor) {
    const auto& g = group();
    const AuthKey& keeper = g.members[kKeeper].auth_key;
    const AuthKey& sealer = g.members[kSealer].auth_key;
    const std::vector<AuthKey> contributors{keeper, sealer};
    const SplitPartialOwnSplitState own{Scalar::from_u64(5), some_target()};
    const auto target = own.target.logical_identity_id;
    const auto other = cs::LogicalIdentityId::derive(g.members[1].auth_key);
    const auto seven = protocol::frost::serialize_delta(Scalar::from_u64(7));
    const crypto::Bytes delta(seven.view().begin(), seven.view().end());
    const auto good = delta_message(keeper, sealer, {target}, delta);

    EXPECT_EQ(must(split_partial_sigma(sealer, contributors, own, std::vector{good})),
              Scalar::from_u64(12));

    struct Case {
        std::string name;
        std::vector<ProtocolMessage> directed;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a broadcast delta",
         {delta_message(keeper, std::nullopt, {target}, delta)},
         failed("split-partial delta round routes deltas only to the intended helper")},
        {"a delta for another helper",
         {delta_message(keeper, keeper, {target}, delta)},
         failed("split-partial delta round routes deltas only to the intended helper")},
        {"one sender twice", {good, good}, failed("duplicate split-partial delta sender")},
        {"two entries",
         {delta_message(keeper, sealer, {target, target}, delta)},
         failed("split-partial delta batch must carry exactly the recovery target")},
        {"another identity",
         {delta_message(keeper, sealer, {other}, delta)},
         failed("split-partial delta batch targets an unexpected identity")},
        {"a 31-byte delta",
         {delta_message(keeper, sealer, {target}, crypto::Bytes(delta.begin(), delta.end() - 1))},
         failed("invalid split-partial delta: serialization error (deserialize, frost-delta): "
                "failed to deserialize FROST delta: Error in scalar Field.")},
        {"no delta from the keeper",
         {},
         failed("split-partial delta round must cover the exact contributor set")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(split_partial_sigma(sealer, contributors, own, c.directed)), c.error);
    }
}

ProtocolMessage commitment_message(const AuthKey& from, crypto::Bytes commitment,
                                   std::optional<crypto::ByteArray<32>> digest) {
    return {2, from, std::nullopt,
            must(pelu_types::cbor::cbor_to_vec(
                SplitPartialCommitmentBroadcast{std::move(commitment), digest})),
            std::nullopt};
}

// The keeper's commitment round with the sealer's broadcast (commitment 2G,
// digest D), and the ranks of the group's shares (members 0 and 1 of rank
// 0, member 2 of rank 1).
TEST(SplitPartial, CommitmentRoundNeedsOneKeeperAndOneSealer) {
    const auto& g = group();
    const AuthKey& keeper = g.members[kKeeper].auth_key;
    const AuthKey& sealer = g.members[kSealer].auth_key;
    const AuthKey& second_keeper = g.members[1].auth_key;
    const auto share = g.share(kKeeper);
    const auto a = *Point::generator().to_compressed();
    const auto b = *(Point::generator() + Point::generator()).to_compressed();
    const crypto::Bytes b_bytes(b.begin(), b.end());
    const auto digest = crypto::sha256("a sealed partial");
    SplitPartialOwnState own;
    own.commitment = a;

    const auto commitments = must(collect_split_partial_commitments(
        share, keeper, std::vector{keeper, sealer}, own,
        std::vector{commitment_message(sealer, b_bytes, digest)}, 2));
    EXPECT_EQ(commitments.keeper, keeper);
    EXPECT_EQ(commitments.sealer, sealer);
    EXPECT_EQ(commitments.a_point, a);
    EXPECT_EQ(commitments.b_point, b);
    EXPECT_EQ(commitments.sealed_partial_digest, digest);

    auto directed = commitment_message(sealer, b_bytes, digest);
    directed.recipient = keeper;
    struct Case {
        std::string name;
        std::vector<AuthKey> contributors;
        ProtocolMessage message;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a directed commitment",
         {keeper, sealer},
         directed,
         "security violation (malicious_party): ReconfigureGroup round 2 expects broadcast "
         "messages only [sender " +
             tag(sealer) + "] [round 2]"},
        {"a 32-byte commitment",
         {keeper, sealer},
         commitment_message(sealer, crypto::Bytes(b.begin(), b.end() - 1), digest),
         failed("partial commitment must be 33 bytes")},
        {"two rank-0 contributors",
         {keeper, second_keeper},
         commitment_message(second_keeper, b_bytes, std::nullopt),
         failed("split-partial requires exactly one rank-0 contributor")},
        {"a sealer without a digest",
         {keeper, sealer},
         commitment_message(sealer, b_bytes, std::nullopt),
         failed("the sealer contributor must publish the sealed-partial digest")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(collect_split_partial_commitments(share, keeper, c.contributors, own,
                                                             std::vector{c.message}, 2)),
                  c.error);
    }
}

}  // namespace
}  // namespace pelu_sessions::test::prep
