/*
 * Adds one recovery member to a group without putting that member's signing share together: two
 * contributors, one of rank 0 and one of a higher rank, each end up with an additive partial of
 * it. Round 1 cuts a contributor's weighted share into random deltas, the delta round adds up
 * those received and broadcasts the partial's public point, and the commitment round checks that
 * both points sum to the member's verifying share before building the child state. The contributor
 * of higher rank also seals its partial to the member's recovery key. The session methods at the
 * end drive the last two rounds.
 */
#include "pelu_sessions/sessions/reconfigure_group/split_partial.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/member_lists.hpp"
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/keys/repairable.hpp"
#include "reconfigure_group/errors.hpp"
#include "reconfigure_group/transition.hpp"
#include "util.hpp"
#include "ve_capsule/params.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace cs = pelu_types::types::certified_state;
using crypto::secp256k1::Scalar;
using internal::kPrepareCapability;
using internal::kTransitionKind;
using internal::pass;
using internal::reconfigure_failed;
using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;

// ---- the recovery target ------------------------------------------------------------

Result<SplitPartialRecoveryTarget> split_partial_recovery_target(
    std::span<const ChildParticipant> child_participants) {
    const ChildParticipant* target = nullptr;
    std::size_t new_members = 0;
    for (const auto& p : child_participants) {
        if (p.membership_kind() != cs::MembershipKind::New) continue;
        ++new_members;
        target = &p;
    }
    // Zero new members would leave target null, and with two or more it would point at the last
    // one found. Both cases stop here, so the dereferences below work on the single New entry.
    if (new_members != 1)
        return reconfigure_failed("split-partial roster must add exactly one recovery member");
    auto bundle =
        cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(target->recovery_public_key());
    if (!bundle) return pass(bundle);
    const auto& key = bundle->capability().public_key_bytes();
    // The size check also guards the copy below: k_rec is a fixed array, and std::copy would run
    // past its end with a longer key.
    if (key.size() != 33)
        return reconfigure_failed("split-partial K_rec must be a 33-byte public key");
    // The epoch stored here is the recovery capability's own, not the group's.
    // split_partial_seal_context needs both and takes the group's as a separate argument.
    SplitPartialRecoveryTarget out{target->logical_identity_id(), {}, bundle->capability().epoch()};
    std::copy(key.begin(), key.end(), out.k_rec.begin());
    return out;
}

// Collects what a sealed partial is bound to: the child's key package, the two epochs, the
// member's identity, the pinned parameter id, the parent state, the chain code and the recovery
// key. Whoever opens the partial has to rebuild the context from the same values.
Result<SplitPartialSealContext> split_partial_seal_context(
    crypto::ByteView child_public_key_package, std::uint32_t group_epoch,
    const std::optional<crypto::ByteArray<32>>& chain_code, const StateId& parent_state_id,
    const SplitPartialRecoveryTarget& target) {
    // The capability epoch goes in before the group epoch. Both are integers, so swapping them
    // would still compile while changing what the seal is bound to.
    return SplitPartialSealContext::create(
        child_public_key_package, target.capability_epoch, group_epoch, target.logical_identity_id,
        ve_capsule::params::kV1.id(), parent_state_id, chain_code, target.k_rec);
}

// ---- round 1 ------------------------------------------------------------------------

Result<SplitPartialRound1> build_split_partial_round1(
    const ReconfigureGroupPreparationContext& context, crypto::RandomSource& rng) {
    // Turns this contributor's signing share into one delta per contributor. The share is weighted
    // by the coefficient for the target's position, so that the weighted shares of the whole set
    // add up to the target's share; the deltas then spread each weighted share over the set.
    auto target = split_partial_recovery_target(context.child_participants);
    if (!target) return pass(target);
    // No end() check is needed: the target was taken from this same participant list, so the
    // search meets at least that entry.
    const auto target_member =
        std::find_if(context.child_participants.begin(), context.child_participants.end(),
                     [&](const ChildParticipant& p) {
                         return p.logical_identity_id() == target->logical_identity_id;
                     });

    const auto& contributors = context.contributor_auth_keys;
    std::vector<RankedKey> helpers;
    // The helpers' ranks are read from the parent key share, not from the child roster. The
    // target's own row comes from the child list, through target_member.
    for (const auto& entry : ranked_roster(contributors, context.key_share))
        helpers.emplace_back(entry.auth_key, entry.rank.value);
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(helpers);
    if (!params) return pass(params);
    const AuthKey& own = context.own_auth_key();
    // This position is an index into contributors, yet it is passed on as an index into params.
    // The two agree as long as ranked_roster keeps contributor order; another order would pick a
    // different contributor's coefficient.
    const auto own_position = std::find(contributors.begin(), contributors.end(), own);
    if (own_position == contributors.end())
        return reconfigure_failed("own auth key missing from the contributor set");
    auto coefficient = own_target_row_coefficient(
        *params, static_cast<std::size_t>(own_position - contributors.begin()), *target_member);
    if (!coefficient) return pass(coefficient);

    // helper_ids runs parallel to contributors, and the loop over the deltas relies on that: the
    // index of an identifier here is the index of the auth key it belongs to.
    auto helper_ids = frost_identifiers(contributors);
    if (!helper_ids) return pass(helper_ids);
    auto own_id = pelu_dkg::auth_key_to_identifier(own);
    if (!own_id) return pass(own_id);
    // The decoded packages wipe the signing share when they go.
    auto frost = protocol::frost::validate_frost_payload(context.key_share);
    if (!frost) return pass(frost);
    // Every delta lives in `deltas`, `out` or a batch: all wipe themselves.
    auto deltas = protocol::frost::rts_part1_with_coefficient(
        *helper_ids, *own_id, frost->key_package.signing_share(), *coefficient,
        Operation::ReconfigureGroup, rng);
    if (!deltas) return pass(deltas);
    // Taking the self delta out of the map, rather than reading it, keeps it out of the loop below
    // that turns the remaining deltas into messages. It stays in out.own until split_partial_sigma
    // adds it in.
    auto self = deltas->extract(*own_id);
    if (self.empty()) return reconfigure_failed("missing self delta for the recovery target");

    // target is moved from here, so later code reads the identity through out.own.target.
    // target_member is unaffected, since it points into the context's list.
    SplitPartialRound1 out{{}, {std::move(self.mapped()), std::move(*target)}};
    std::map<AuthKey, crypto::SecretBytes> to_send;
    // Translates each identifier back to an auth key by its position. With contributors [K0, K1]
    // and ids [i0, i1], a delta for i1 is found at offset 1 and filed under K1.
    for (const auto& [id, delta] : *deltas) {
        const auto at = std::find(helper_ids->begin(), helper_ids->end(), id);
        if (at == helper_ids->end())
            return reconfigure_failed("delta recipient missing from contributor set");
        const auto bytes = protocol::frost::serialize_delta(delta);
        to_send.insert_or_assign(contributors[static_cast<std::size_t>(at - helper_ids->begin())],
                                 crypto::SecretBytes(bytes.view()));
    }
    // Walking contributors instead of the map makes the messages leave in contributor order. This
    // contributor has no entry, because its delta was extracted above, and the continue passes
    // over it.
    for (const auto& contributor : contributors) {
        const auto delta = to_send.find(contributor);
        if (delta == to_send.end()) continue;
        // One entry per batch, carrying the target's identity, is what split_partial_sigma demands
        // on the receiving side.
        ReconfigurePreparationDeltaBatch batch;
        batch.entries.push_back({out.own.target.logical_identity_id, std::move(delta->second)});
        auto data = pelu_types::cbor::cbor_to_vec(batch);
        if (!data) return pass(data);
        out.messages.push_back(
            ProtocolMessage{1, own, contributor, std::move(*data), std::nullopt});
    }
    return out;
}

// ---- the delta round ----------------------------------------------------------------

Result<Scalar> split_partial_sigma(const AuthKey& own_auth_key,
                                   std::span<const AuthKey> contributors,
                                   const SplitPartialOwnSplitState& own,
                                   std::span<const ProtocolMessage> directed) {
    // The scalars wipe themselves when `deltas` goes.
    std::vector<Scalar> deltas{own.self_delta};
    // The count at the end proves coverage only if no sender is counted twice. A repeated delta
    // would also enter the sum twice and spoil sigma.
    std::set<AuthKey> senders;
    for (const auto& message : directed) {
        // recipient is optional, and an empty one compares unequal to a key, so a broadcast is
        // refused here just like a delta meant for another helper.
        if (message.recipient != own_auth_key)
            return reconfigure_failed(
                "split-partial delta round routes deltas only to the intended helper");
        if (!senders.insert(message.sender).second)
            return reconfigure_failed("duplicate split-partial delta sender");
        auto batch = read_split_partial_delta_batch(message.data);
        if (!batch) return pass(batch);
        if (batch->entries.size() != 1)
            return reconfigure_failed(
                "split-partial delta batch must carry exactly the recovery target");
        const auto& entry = batch->entries.front();
        if (entry.logical_identity_id != own.target.logical_identity_id)
            return reconfigure_failed("split-partial delta batch targets an unexpected identity");
        auto delta = protocol::frost::deserialize_delta(entry.delta.view());
        if (!delta)
            return reconfigure_failed("invalid split-partial delta: " + delta.error().to_string());
        deltas.push_back(std::move(*delta));
    }
    // deltas started with the self delta, so two contributors call for exactly one message. With a
    // delta missing, sigma would be wrong, and the error would surface a round later when A + B
    // fails to match.
    if (deltas.size() != contributors.size())
        return reconfigure_failed("split-partial delta round must cover the exact contributor set");
    // Take weighted shares 10 and 7. The first contributor cuts 10 into 4 and 6, the second cuts 7
    // into 2 and 5. Keeping 4 and receiving 2 gives the first a sigma of 6; keeping 5 and
    // receiving 6 gives the second 11; and 6 + 11 is the target's share, 17.
    return quorix_secp256k1_tr::keys::repairable::repair_share_part2(deltas);
}

// Turns sigma into the point to publish and, at a nonzero rank, into a capsule for the recovery
// member. The rank comes from the parent key share, the same source by which
// collect_split_partial_commitments tells keeper from sealer, so the contributors agree on who
// owes a digest.
Result<SplitPartialOwnState> build_split_partial_commitment(
    const ReconfigureGroupPreparationContext& context, const SplitPartialOwnSplitState& own,
    const Scalar& sigma, crypto::RandomSource& rng) {
    // The capsule key wipes itself, and so does this copy of sigma.
    const crypto::SecretArray<32> sigma_bytes(sigma.to_bytes());
    // A zero sigma is no valid private key. The deltas are drawn at random, so a new run of the
    // ceremony gives another sigma, which is why the message suggests a retry.
    auto secret = ve_capsule::capsule::PrivateKey::from_secret(sigma_bytes.view());
    if (!secret) {
        return reconfigure_failed(
            "split-partial sigma is not a valid secret (retry the ceremony): " +
            secret.error().to_string());
    }
    SplitPartialOwnState out;
    out.sigma = sigma;
    out.commitment = secret->public_key().to_canonical_bytes();
    if (context.key_share.rank.value == 0) return out;  // the keeper keeps its partial

    auto k_rec = ve_capsule::capsule::PublicKey::from_canonical_bytes(own.target.k_rec);
    if (!k_rec)
        return reconfigure_failed("certified K_rec is not a valid key: " +
                                  k_rec.error().to_string());
    auto seal_context =
        split_partial_seal_context(context.child_public_key_package, context.group_epoch,
                                   context.chain_code, context.parent_state_id, own.target);
    if (!seal_context) return pass(seal_context);
    // binding does not own its bytes, so seal_context has to stay alive until seal has run.
    const crypto::ByteView binding = seal_context->context_binding_bytes();
    auto capsule = ve_capsule::capsule::CapsuleBuilder<ve_capsule::capsule::SplitPartialContext>(
                       secret->scalar(), *k_rec, {}, binding)
                       .seal(rng);
    if (!capsule)
        return reconfigure_failed("failed to seal the split partial: " +
                                  capsule.error().to_string());
    out.sealed = true;
    out.sealed_partial = capsule->to_canonical_bytes();
    // The broadcast carries this digest and not the capsule. It is taken over the same canonical
    // bytes that are kept in sealed_partial, so the stored capsule can be matched against it.
    out.sealed_partial_digest = crypto::sha256(*out.sealed_partial);
    return out;
}

// ---- the commitment round -----------------------------------------------------------

Result<SplitPartialCommitments> collect_split_partial_commitments(
    const pelu_types::types::keyshare::KeyShare& key_share, const AuthKey& own_auth_key,
    std::span<const AuthKey> contributors, const SplitPartialOwnState& own,
    std::span<const ProtocolMessage> messages, std::uint8_t round) {
    // The round needs the whole set to work from the same values, and a message with a recipient
    // may have been seen by that recipient alone. The error names the sender, and the check runs
    // before any message is decoded.
    for (const auto& m : messages) {
        if (m.recipient) {
            return std::unexpected(CryptoError(CryptoError::Security{
                SecurityViolation::MaliciousParty,
                std::string(pelu_types::error::name(Operation::ReconfigureGroup)) + " round " +
                    std::to_string(round) + " expects broadcast messages only",
                pelu_sessions::detail::prefix(m.sender), round}));
        }
    }
    // Own values enter below from local state, so the senders to expect are the contributors
    // without this one.
    std::set<AuthKey> others(contributors.begin(), contributors.end());
    others.erase(own_auth_key);
    if (auto ok = validate_sender_set(others, messages, round); !ok) return pass(ok);

    // What one contributor has put forward. An absent digest carries meaning: it marks a
    // contributor that sealed nothing, as the keeper must.
    struct Published {
        crypto::ByteArray<33> commitment{};
        std::optional<crypto::ByteArray<32>> digest;
    };
    std::map<AuthKey, Published> published;
    published.emplace(own_auth_key, Published{own.commitment, own.sealed_partial_digest});
    for (const auto& m : messages) {
        auto broadcast = read_split_partial_commitment_broadcast(m.data);
        if (!broadcast) return pass(broadcast);
        if (broadcast->commitment.size() != 33)
            return reconfigure_failed("partial commitment must be 33 bytes");
        Published entry{{}, broadcast->sealed_partial_digest};
        std::copy(broadcast->commitment.begin(), broadcast->commitment.end(),
                  entry.commitment.begin());
        // emplace leaves an existing entry alone and reports the clash, so neither a second
        // broadcast nor one under this contributor's own key can replace what is already recorded.
        if (!published.emplace(m.sender, std::move(entry)).second)
            return reconfigure_failed("duplicate split-partial commitment broadcast");
    }
    // Size and membership together give set equality. With contributors {A, B}, published {A, C}
    // passes the size test and fails on B, while {A, B, C} holds both and fails on size.
    if (published.size() != contributors.size() ||
        !std::all_of(contributors.begin(), contributors.end(),
                     [&](const AuthKey& k) { return published.contains(k); }))
        return reconfigure_failed("split-partial round must cover the exact contributor set");

    std::vector<AuthKey> keepers;
    std::vector<AuthKey> sealers;
    // Roles follow from the parent ranks, not from who sent a digest; the digests are then checked
    // against the roles.
    for (const auto& entry : ranked_roster(contributors, key_share))
        (entry.rank.value == 0 ? keepers : sealers).push_back(entry.auth_key);
    // These four checks leave one keeper and one sealer, which fixes the contributor set at two.
    // finalize_split_partial_child_state adds just two points, so a third partial would have no
    // place in the sum.
    if (keepers.empty()) return reconfigure_failed("split-partial requires a rank-0 contributor");
    if (keepers.size() > 1)
        return reconfigure_failed("split-partial requires exactly one rank-0 contributor");
    if (sealers.empty())
        return std::unexpected(split_partial_failure(SplitPartialFailure::NoSealerContributor));
    if (sealers.size() > 1)
        return reconfigure_failed("split-partial requires exactly one rank >= 1 contributor");

    const Published& keeper = published.at(keepers.front());
    const Published& sealer = published.at(sealers.front());
    if (keeper.digest)
        return reconfigure_failed("the keeper contributor must not publish a sealed partial");
    if (!sealer.digest)
        return std::unexpected(split_partial_failure(SplitPartialFailure::SealerDigestMissing));
    return SplitPartialCommitments{keepers.front(), sealers.front(), keeper.commitment,
                                   sealer.commitment, *sealer.digest};
}

// ---- the child state ----------------------------------------------------------------

Result<SplitPartialChildState> finalize_split_partial_child_state(
    const ReconfigureGroupPreparationContext& context, const SplitPartialRecoveryTarget& target,
    const SplitPartialCommitments& commitments, std::optional<crypto::Bytes> sealed_partial) {
    // Contributors must arrive at the same child, so the local capsule in sealed_partial stays out
    // of the child state and goes into the artifacts alone. What the child commits to, by way of
    // the manifest, is the broadcast digest.
    const auto& children = context.child_participants;
    const auto member = std::find_if(children.begin(), children.end(), [&](const auto& p) {
        return p.logical_identity_id() == target.logical_identity_id;
    });
    if (member == children.end())
        return std::unexpected(
            split_partial_failure(SplitPartialFailure::RecoveryTargetNotInRoster));
    auto id = pelu_dkg::auth_key_to_identifier(member->auth_key());
    if (!id) return pass(id);
    const auto share = context.child_verifying_shares.find(*id);
    if (share == context.child_verifying_shares.end())
        return std::unexpected(
            split_partial_failure(SplitPartialFailure::RecoveryTargetNotInPackage));
    // The ciphersuite writes a point in its 33-byte compressed form or not at
    // all, so a VS_rec of another length cannot occur here.
    auto vs_rec = quorix_secp256k1_tr::Secp256K1Group::serialize(share->second);
    if (!vs_rec)
        return std::unexpected(split_partial_failure(SplitPartialFailure::VsRecSerializationFailed,
                                                     vs_rec.error().to_string()));

    auto a = read_split_partial_commitment_point("a_point", commitments.a_point);
    if (!a) return pass(a);
    auto b = read_split_partial_commitment_point("b_point", commitments.b_point);
    if (!b) return pass(b);
    // Partials of 6 and 11 publish 6G and 11G, and their sum must equal the verifying share 17G.
    // to_compressed yields an optional, so a sum without a compressed form compares unequal and is
    // refused too.
    if ((*a + *b).to_compressed() != std::optional(*vs_rec)) {
        return reconfigure_failed(
            "split-partial commitments do not sum to the certified recovery verifying share "
            "(A + B != VS_rec)");
    }

    auto topology = cs::child_topology_digest(context.threshold, children);
    if (!topology) return pass(topology);
    // The manifest ties the two points, the verifying share, the recovery key, the topology and
    // the capsule digest to the parent state and both epochs. Its digest becomes the target's
    // package entry, which is how the child state commits to the split.
    auto manifest = RecoveryTargetManifest::create(
        target.logical_identity_id.bytes(), commitments.a_point, commitments.b_point, *vs_rec,
        target.k_rec, *topology, commitments.sealed_partial_digest, context.parent_state_id,
        context.group_epoch, target.capability_epoch);
    if (!manifest) return pass(manifest);
    auto manifest_digest = manifest->manifest_digest();
    if (!manifest_digest) return pass(manifest_digest);

    std::vector<cs::ChildSharePackageEntry> entries;
    entries.reserve(children.size());
    // One entry per child participant, in roster order. With children [M1, M2, T] and target T,
    // the hashes are the self-held hash of M1, that of M2, and the manifest digest.
    for (const auto& p : children) {
        crypto::ByteArray<32> hash = *manifest_digest;
        if (p.logical_identity_id() != target.logical_identity_id) {
            auto self_held = split_partial_self_held_entry_hash(p);
            if (!self_held) return pass(self_held);
            hash = *self_held;
        }
        auto entry = cs::ChildSharePackageEntry::create(p.logical_identity_id(),
                                                        p.recovery_key_fingerprint(),
                                                        context.contributor_auth_keys, hash);
        if (!entry) return pass(entry);
        entries.push_back(std::move(*entry));
    }
    auto child = ChildPublicState::create(
        context.parent_state_id, context.threshold, context.chain_code, context.group_epoch,
        std::string(cs::wire_name(cs::PackageConstructionId::SplitPartialSecp256k1V1)),
        std::string(kTransitionKind), {std::string(kPrepareCapability)}, children,
        context.retired_logical_ids, context.tombstoned_logical_ids,
        context.child_public_key_package, std::move(entries));
    if (!child) return pass(child);
    // The capsule is present on the sealer and empty on the keeper, yet both carry its digest,
    // since that comes from the collected commitments.
    return SplitPartialChildState{
        std::move(*child),
        SplitPartialRecoveryArtifacts{std::move(sealed_partial), commitments.sealed_partial_digest,
                                      std::move(*manifest)}};
}

// ---- the preparation session's split-partial phases ---------------------------------

Result<ReconfigureGroupPreparationSession::Phase>
ReconfigureGroupPreparationSession::run_split_partial_delta_round(
    SplitPartialDeltaRound phase, std::span<const ProtocolMessage> messages,
    crypto::RandomSource& rng) {
    auto directed = take_round1_nonces(messages);
    if (!directed) return pass(directed);
    auto sigma = split_partial_sigma(own_auth_key_, contributor_auth_keys_, phase.own, *directed);
    if (!sigma) return pass(sigma);
    auto own = build_split_partial_commitment(phase.context, phase.own, *sigma, rng);
    if (!own) return pass(own);
    auto data = pelu_types::cbor::cbor_to_vec(SplitPartialCommitmentBroadcast{
        crypto::Bytes(own->commitment.begin(), own->commitment.end()), own->sealed_partial_digest});
    if (!data) return pass(data);

    // The outbox is rewritten after the steps that can fail, so an error above returns without
    // queuing a commitment. Clearing it first keeps earlier messages from going out again with
    // round 2.
    outbox_.clear();
    outbox_.push_back(
        ProtocolMessage{2, own_auth_key_, std::nullopt, std::move(*data), std::nullopt});
    // The self delta goes with `phase` when this returns.
    return SplitPartialCommitmentRound{std::move(phase.context), std::move(phase.own.target),
                                       std::make_unique<SplitPartialOwnState>(std::move(*own))};
}

Result<ReconfigureGroupPreparationSession::Phase>
ReconfigureGroupPreparationSession::run_split_partial_commitment_round(
    SplitPartialCommitmentRound phase, std::span<const ProtocolMessage> messages) {
    const auto& context = phase.context;
    auto commitments = collect_split_partial_commitments(
        context.key_share, own_auth_key_, contributor_auth_keys_, *phase.own, messages, round_);
    if (!commitments) return pass(commitments);
    auto built = finalize_split_partial_child_state(context, phase.target, *commitments,
                                                    phase.own->sealed_partial);
    if (!built) return pass(built);

    // The construction runs no substitution (the constructor refuses one),
    // so every contributor keeps its share of the child.
    auto pending =
        build_local_child_pending_key_share(context, built->child.participants(), std::nullopt);
    if (!pending) return pass(pending);
    // The pending share had to be built first: the child is moved from here, while the call above
    // still reads its participants.
    auto artifacts = PreparedReconfigureGroupArtifacts::from_verified_parts(
        std::move(*pending), std::move(built->child), {});
    if (!artifacts) return pass(artifacts);
    artifacts->set_split_partial_recovery_artifacts(std::move(built->artifacts));
    // prepared_ is assigned after the last step that can fail, so an error on the way leaves it
    // without a partly built result.
    prepared_ = std::move(*artifacts);
    outbox_.clear();
    return Done{};
}

}  // namespace pelu_sessions::sessions::reconfigure_group
