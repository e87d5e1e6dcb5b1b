/*
 * Runs one contributor's side of a group reconfiguration up to the child's public state, its
 * packages and a pending share. The constructor checks the transition and queues round 1; the
 * caller then alternates generate_messages and process_messages, and each accepted batch moves
 * phase_ on and raises round_. Once the artifacts are prepared, one more generate_messages call
 * returns nothing and marks the session Complete, which finalize requires. Ve-capsule children go
 * through a delta and a fragment round, split-partial children through a delta and a commitment
 * round. Wallet material sealed at construction waits in wallet_epoch_ until round 2 announces it
 * and the final step takes it.
 */
#include "pelu_sessions/sessions/reconfigure_group/preparation.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "reconfigure_group/errors.hpp"
#include "reconfigure_group/transition.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace cs = pelu_types::types::certified_state;
using internal::invalid;
using internal::kPrepareCapability;
using internal::kTransitionKind;
using internal::pass;
using internal::reconfigure_failed;
using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;
using pelu_types::types::keyshare::hex_prefix;
using quorix_core::keys::PublicKeyPackage;

namespace {

// Gives functions with different Result types one way to return a ready-made error, since
// std::unexpected converts to each of them.
std::unexpected<CryptoError> fail(CryptoError e) {
    return std::unexpected(std::move(e));
}

// Carries both the state a call needs and the state it met, so a call made out of order can be
// told from one on a failed session.
CryptoError invalid_state(std::string_view expected, ReconfigureGroupState got) {
    return CryptoError::InvalidState{std::string(expected), std::string(debug_string(got)),
                                     Operation::ReconfigureGroup};
}

std::string construction_name(PackageConstructionId construction) {
    return std::string(cs::wire_name(construction));
}

// The founding-only construction, refused wherever a reconfiguration meets it.
std::unexpected<CryptoError> founding_only_construction() {
    return invalid("package_construction_id",
                   "none-all-live-v1 is supported only by the founding session", std::nullopt,
                   "a post-founding reconfiguration construction",
                   construction_name(PackageConstructionId::NoneAllLiveV1));
}

// The roster record every contributor hashes into the round-1 nonce: a CBOR
// array of the parent state id, the threshold, the transition kind, the
// construction's name, the child roster as given, the retired identities and
// the child's tombstones. Contributors that disagree on any of it cannot
// check each other's round-1 tags.
Result<crypto::Bytes> roster_record(const ReconfigureGroupPreparationContext& context) {
    crypto::WipingVector out;
    pelu_types::cbor::Writer w(out);
    // Seven entries: four single values, the child roster and the two identity lists. A field
    // added to the record needs this count raised with it, or the array head no longer fits its
    // contents.
    w.put_array_head(7);
    w.put_bytes(context.parent_state_id.bytes());
    w.put_uint(context.threshold);
    w.put_text(kTransitionKind);
    w.put_text(cs::wire_name(context.package_construction));
    w.put_array_head(context.child_participants.size());
    for (const auto& p : context.child_participants) pelu_types::cbor::write(w, p);
    // Each list is written with its own length, so the split between them is part of the record:
    // one retired and two tombstoned identities cannot encode like two retired and one tombstoned.
    for (const auto* ids : {&context.retired_logical_ids, &context.tombstoned_logical_ids}) {
        w.put_array_head(ids->size());
        for (const auto& id : *ids) w.put_bytes(id.bytes());
    }
    // The writer is asked for a failure once, after all the puts, so nothing from a failed record
    // gets into the nonce.
    if (w.failure()) return fail(CryptoError::from_cbor_writer(*w.failure()));
    return crypto::Bytes(out.begin(), out.end());
}

// The child's single rank-zero member, which a wallet transition requires.
Result<const ChildParticipant*> wallet_rank_zero(std::span<const ChildParticipant> children) {
    const ChildParticipant* found = nullptr;
    // Ranks 0, 1, 1 give the first member. Ranks 0, 0, 1 stop at the second zero, and ranks 1, 1,
    // 2 run to the end and are refused as having none.
    for (const auto& p : children) {
        if (p.rank() != 0) continue;
        if (found != nullptr)
            return reconfigure_failed(
                "wallet child roster must contain exactly one rank-zero participant");
        found = &p;
    }
    if (found == nullptr)
        return reconfigure_failed("wallet child roster is missing its rank-zero participant");
    // The pointer leads into the caller's roster, so it must be used before that roster is moved
    // or destroyed. The constructor is done with it before the context moves into a phase.
    return found;
}

// Steps 5 to 9 of the constructor: the context every phase reads.
Result<ReconfigureGroupPreparationContext> build_preparation_context(
    const StateId& parent_state_id, const KeyShare& refreshed,
    std::span<const RankedKey> ranked_roster, const AuthorizationSetOutcome& outcome,
    std::vector<ChildParticipant> children, PackageConstructionId construction,
    const crypto::ByteArray<32>& ceremony_value,
    const quorix_core::keys::PublicKeyPackage& refreshed_package) {
    const AuthKey& own = refreshed.own_auth_key;
    // The contributors are the auth keys of the refreshed share, and there must be exactly as many
    // as the threshold. With a threshold of 2, a share that lists three keys is refused just like
    // one that lists a single key.
    std::vector<AuthKey> contributors = refreshed.auth_keys;
    if (contributors.size() != refreshed.threshold) {
        return invalid("contributor_set",
                       "reconfiguration preparation requires exactly threshold-many contributors",
                       hex_prefix(own), std::to_string(refreshed.threshold),
                       std::to_string(contributors.size()));
    }
    auto shares =
        derive_child_verifying_shares(contributors, refreshed_package, refreshed, children);
    if (!shares) return pass(shares);
    // Each child member needs its verifying share in the public key package built next, so a count
    // that falls short of the roster or exceeds it ends the preparation.
    if (shares->size() != children.size())
        return reconfigure_failed("child verifying-share map does not cover the full child roster");
    // The group verifying key and the threshold are carried over from the refreshed package and
    // share; only the verifying shares are new. The child therefore keeps the group's public key.
    auto package_bytes =
        PublicKeyPackage::create(*shares, refreshed_package.verifying_key(), refreshed.threshold)
            .serialize();
    if (!package_bytes) {
        return fail(CryptoError::serialization(
            pelu_types::error::SerializationDirection::Serialize, "frost-public-key-package",
            "failed to serialize child public key package: " + package_bytes.error().to_string()));
    }
    // Runs on the loose parts while `children`, `contributors` and the package bytes are still
    // whole. Further down they are moved into the context and can no longer be read here.
    if (auto ok = validate_preparation_child_state_shape(
            parent_state_id, refreshed, construction, children, outcome.retired_logical_ids,
            outcome.successor_tombstones, *package_bytes, contributors);
        !ok)
        return pass(ok);

    ReconfigureGroupPreparationContext context;
    context.key_share = refreshed.clone();
    context.parent_state_id = parent_state_id;
    context.ceremony_value = ceremony_value;
    context.contributor_auth_keys = std::move(contributors);
    context.ranked_roster.assign(ranked_roster.begin(), ranked_roster.end());
    // The retired identities and tombstones come from the authorization outcome, which already
    // describes the child, and not from the parent's lists.
    context.retired_logical_ids = outcome.retired_logical_ids;
    context.tombstoned_logical_ids = outcome.successor_tombstones;
    context.child_participants = std::move(children);
    context.child_verifying_shares = std::move(*shares);
    context.child_public_key_package = std::move(*package_bytes);
    context.package_construction = construction;
    context.threshold = refreshed.threshold;
    // The epoch and chain code are taken from the refreshed share unchanged. The wallet commitment
    // and the child's public state later read them from this context.
    context.group_epoch = refreshed.group_epoch;
    context.chain_code = refreshed.chain_code;
    return context;
}

// The forward-share package of `member` from its assembled fragments,
// pointing at `to`; the child's rank-zero member of a wallet epoch carries the
// sealed seed list.
Result<ForwardSharePackage> member_package(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& member,
    std::vector<pelu_types::types::certified_state::ForwardShareFragment> fragments,
    const StateId& to, const WalletEpochMaterial* wallet) {
    // run_finalize calls this twice for each member, first with a zero target id to obtain the
    // hash and then with the child's real id. Nothing but `to` may differ between the two calls,
    // or the hash in the manifest would not fit the final package.
    auto bundle = ve_capsule_clean::build_ve_capsule_auxiliary_bundle(context, member);
    if (!bundle) return pass(bundle);
    auto package = ForwardSharePackage::create(
        member.logical_identity_id(), member.recovery_key_fingerprint(), context.parent_state_id,
        to, std::move(fragments), std::move(*bundle));
    if (!package) return pass(package);
    crypto::Bytes sealed;
    // Outside a wallet transition, and for members above rank zero, the payload stays empty and is
    // attached as such.
    if (wallet != nullptr && member.rank() == 0) sealed = wallet->sealed_seed_payload();
    return std::move(*package).with_auxiliary_sealed_payload(std::move(sealed));
}

}  // namespace

std::string_view debug_string(ReconfigureGroupState state) noexcept {
    switch (state) {
        case ReconfigureGroupState::Ready:
            return "Ready";
        case ReconfigureGroupState::WaitingForMessages:
            return "WaitingForMessages";
        case ReconfigureGroupState::Complete:
            return "Complete";
        case ReconfigureGroupState::Failed:
            return "Failed";
    }
    // Reached only when the enum holds a number outside its four named values, since each named
    // case returns.
    return "Unknown";
}

// ---- package construction -----------------------------------------------------------

Result<void> detail::validate_child_participant_is_canonical(
    const cs::ChildParticipantRepr& participant) {
    // The participant is built again from its inputs. The logical identity and the recovery-key
    // fingerprint are not among them, so they are derived afresh, and a record that carries other
    // values for them is caught by the comparison below.
    auto rebuilt = ChildParticipant::create(
        participant.auth_key, participant.recovery_key_type, participant.recovery_public_key,
        participant.rank, participant.membership_kind, participant.enrollment_binding_hash);
    if (!rebuilt) return pass(rebuilt);
    const auto canonical = rebuilt->to_repr();
    const bool same = canonical.logical_identity_id == participant.logical_identity_id &&
                      canonical.recovery_key_type == participant.recovery_key_type &&
                      canonical.recovery_public_key == participant.recovery_public_key &&
                      canonical.recovery_key_fingerprint == participant.recovery_key_fingerprint &&
                      canonical.rank == participant.rank &&
                      canonical.membership_kind == participant.membership_kind &&
                      canonical.enrollment_binding_hash == participant.enrollment_binding_hash;
    if (!same) {
        return invalid("child_participants",
                       "child participant CBOR is not canonical for its auth and recovery key",
                       hex_prefix(participant.auth_key), "canonical ChildParticipant::new output",
                       "deserialized participant fields drift from canonical values");
    }
    return {};
}

// Lets the first child's recovery key type pick the construction, then holds the whole roster to
// it. A roster of two ve-capsule members and one split-partial member fails at the third.
Result<PackageConstructionId> package_construction_for_child(
    std::span<const ChildParticipant> child_participants) {
    // front() on an empty span is undefined, so the empty roster has to be refused before the
    // first member is read.
    if (child_participants.empty()) {
        return invalid("child_participants", "child_participants must not be empty", std::nullopt,
                       ">= 1 child participant", "0");
    }
    const auto& first = child_participants.front();
    const std::string& type = first.recovery_key_type();
    PackageConstructionId construction;
    if (type == cs::kVeCapsuleRecoveryKeyType) {
        construction = PackageConstructionId::VeCapsuleSecp256k1V1;
    } else if (type == cs::kSplitPartialRecoveryKeyType) {
        construction = PackageConstructionId::SplitPartialSecp256k1V1;
    } else if (type == cs::kSelfHeldRecoveryKeyType) {
        return founding_only_construction();
    } else {
        return invalid(
            "recovery_key_type", "child participants requested an unsupported recovery key type",
            hex_prefix(first.auth_key()), "known reconfigure-group recovery key type", type);
    }

    // The loop includes the first member, which so far has only had its type read and has not
    // passed the canonical check.
    for (const auto& p : child_participants) {
        const std::string party = hex_prefix(p.auth_key());
        if (auto ok = detail::validate_child_participant_is_canonical(p.to_repr()); !ok)
            return pass(ok);
        if (p.recovery_key_type() != type) {
            return invalid("child_participants",
                           "all child participants must agree on one package construction", party,
                           type, p.recovery_key_type());
        }
        if (construction == PackageConstructionId::VeCapsuleSecp256k1V1) {
            // The type string is only a label. The construction is worked out a second time from
            // the recovery public data itself, and the two answers must agree.
            auto supported = package_construction_for_recovery_public_data(p.auth_key(),
                                                                           p.recovery_public_key());
            if (!supported) return pass(supported);
            if (*supported != PackageConstructionId::VeCapsuleSecp256k1V1) {
                return invalid("recovery_public_key",
                               "child participant recovery public data does not match recovery key "
                               "type",
                               party,
                               construction_name(PackageConstructionId::VeCapsuleSecp256k1V1),
                               construction_name(*supported));
            }
        } else if (p.membership_kind() == cs::MembershipKind::New) {
            // Only the split-partial construction gets here. A new member's recovery key must hold
            // an encoded ve-capsule bundle that passes the enrollment check for its auth key;
            // preserved members have no bundle decoded at this point.
            auto bundle =
                cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(p.recovery_public_key());
            if (!bundle) return pass(bundle);
            if (auto ok = validate_ve_capsule_recovery_public_data_for_enrollment(
                    p.auth_key(), p.recovery_public_key(), *bundle);
                !ok)
                return pass(ok);
        }
    }
    return construction;
}

// ---- wallet ------------------------------------------------------------------------

Result<PreparedWalletEpoch> seal_reconfiguration_wallet_epoch(
    const ReconfigureGroupPreparationContext& context, const ChildParticipant& rank_zero,
    WalletSeedList seeds, crypto::RandomSource& rng) {
    namespace wcc = pelu_types::wallet_chain_code;
    // Must come before back(), which is undefined on an empty list.
    if (seeds.seeds().empty()) return reconfigure_failed("wallet seed list is empty");
    // The newest seed carries the group on; the older ones stay in the list
    // so the rank-zero member can still walk back through earlier heads.
    const wcc::WalletSeed seed = seeds.seeds().back().clone();
    const auto& parent = context.parent_state_id.bytes();
    // The newest seed was checked in validate_reconfiguration_wallet_input together with the id of
    // the parent's own parent. Here the same seed is combined with the parent's id, which gives
    // the chain code that belongs to the child.
    crypto::SecretArray<32> chain_code = wcc::wallet_chain_code_v1(seed, parent);
    // The commitment covers the epoch and the parent id as well as the code, so it is computed
    // with the same `parent` bytes that derived the code.
    const auto cc_commitment =
        wcc::wallet_cc_commitment_v1(context.group_epoch, parent, chain_code.array());
    auto seed_commitment = wcc::wallet_seed_commitment(seed);
    if (!seed_commitment) return pass(seed_commitment);
    auto commitments = wcc::WalletCommitments::create(cc_commitment, *seed_commitment);
    if (!commitments) return pass(commitments);

    auto capability = ve_capsule_clean::parse_recovery_capability_for_ve_capsule(rank_zero);
    if (!capability) return pass(capability);
    const auto& recipient_bytes = capability->public_key_bytes();
    // The copy below writes into a fixed array of 33 bytes, so a longer key would run past its end
    // and a shorter one would leave zero bytes in the recipient key.
    if (recipient_bytes.size() != 33)
        return reconfigure_failed("wallet seed recipient key must be 33 bytes");
    crypto::ByteArray<33> recipient{};
    std::copy(recipient_bytes.begin(), recipient_bytes.end(), recipient.begin());

    // The full list is sealed, not just the newest seed. The parent id and the member's logical
    // identity go in with it, so whoever opens the payload needs the same two values.
    auto sealed = wallet_seed_payload::seal_wallet_seed_payload(
        recipient, parent, rank_zero.logical_identity_id().bytes(), seeds, rng);
    if (!sealed) return pass(sealed);
    auto material = WalletEpochMaterial::create(*commitments, std::move(*sealed));
    if (!material) return pass(material);
    return PreparedWalletEpoch{std::move(*material), std::move(chain_code)};
}

// ---- the session ------------------------------------------------------------------

ReconfigureGroupPreparationSession::~ReconfigureGroupPreparationSession() = default;

// Everything that can refuse the transition runs before the session object exists, so a failed
// call leaves no half-built session and sends nothing. The order matters: the roster checks read
// `child_participants` before it moves into the context, and the nonce is computed from the
// finished context.
Result<ReconfigureGroupPreparationSession>
ReconfigureGroupPreparationSession::new_with_parent_recovery_key_fingerprints(
    const StateId& parent_state_id, const KeyShare& refreshed,
    std::span<const RankedKey> ranked_roster,
    ParentRecoveryKeyFingerprintMap recovery_key_fingerprints,
    std::span<const LogicalIdentityId> parent_tombstones, ReconfigurationWalletInput wallet_input,
    std::vector<ChildParticipant> child_participants, const crypto::ByteArray<32>& ceremony_value,
    std::optional<SubstitutionPairing> substitution, crypto::RandomSource& rng) {
    // The seed list lives in `wallet_input` and wipes itself on every return.
    const AuthKey& own = refreshed.own_auth_key;
    auto payload = protocol::frost::validate_frost_payload(refreshed);
    if (!payload) return pass(payload);
    // Besides judging the roster, this yields the retired identities and the child's tombstones,
    // which the context and later the child's public state take over.
    auto outcome = validate_preparation_child_participants_for_authorization_set(
        ranked_roster, refreshed.threshold, refreshed.group_epoch,
        refreshed.party_ranks.has_value(), own, refreshed.auth_keys, child_participants,
        recovery_key_fingerprints, parent_tombstones, substitution);
    if (!outcome) return pass(outcome);
    auto construction = package_construction_for_child(child_participants);
    if (!construction) return pass(construction);
    if (auto ok = validate_preparation_enrollment_bindings(parent_state_id, *construction,
                                                           child_participants, substitution);
        !ok)
        return pass(ok);
    auto context = build_preparation_context(parent_state_id, refreshed, ranked_roster, *outcome,
                                             std::move(child_participants), *construction,
                                             ceremony_value, payload->public_key_package);
    if (!context) return pass(context);

    // Only the child's rank-zero member holds the wallet's seeds; it seals
    // them to itself for the child's epoch and announces the commitments in
    // round 2. Seeds anywhere else are refused rather than ignored.
    std::optional<PreparedWalletEpoch> wallet_epoch;
    auto& seeds = wallet_input.wallet_seed_list;
    if (wallet_input.wallet_parent) {
        // Holds for each contributor, with or without seeds: a wallet group whose child roster is
        // split-partial stops here, because the seed list travels inside a ve-capsule package.
        if (*construction != PackageConstructionId::VeCapsuleSecp256k1V1) {
            return invalid("package_construction_id",
                           "wallet reconfiguration requires a sealed ve-capsule package carrier",
                           hex_prefix(own),
                           construction_name(PackageConstructionId::VeCapsuleSecp256k1V1),
                           construction_name(*construction));
        }
        auto rank_zero = wallet_rank_zero(context->child_participants);
        if (!rank_zero) return pass(rank_zero);
        // Rank zero is looked up in the child roster, not in the parent's. The rank that
        // validate_reconfiguration_wallet_input tested was that of the parent share, so seeds that
        // passed there are tested once more against the child's ranks.
        if ((*rank_zero)->auth_key() == own) {
            if (!seeds) return fail(missing_wallet_seed_material_error());
            auto epoch =
                seal_reconfiguration_wallet_epoch(*context, **rank_zero, std::move(*seeds), rng);
            // Moving out of an optional leaves it engaged with a moved-from list, so it is emptied
            // explicitly and no longer counts as holding seeds.
            seeds.reset();
            if (!epoch) return pass(epoch);
            wallet_epoch = std::move(*epoch);
        } else if (seeds) {
            return reconfigure_failed(
                "rank-one-or-higher participant received wallet seed material");
        }
    } else if (seeds) {
        return reconfigure_failed("unexpected wallet seed material for a non-wallet transition");
    }

    auto record = roster_record(*context);
    if (!record) return pass(record);
    // Round-1 messages are authenticated under this value. It mixes the ceremony value, the
    // contributors, the group key and the roster record, so a peer that prepared a different child
    // fails at verification in round 1.
    const auto partial_nonce =
        compute_partial_nonce(protocol_byte::kReconfigure, ceremony_value,
                              context->contributor_auth_keys, refreshed.group_public_key, *record);
    // With a substitution the authenticator is also told the retired and the new auth key. Both
    // forms are bound to the same partial nonce and contributor list.
    auto authenticator =
        substitution
            ? auth::MessageAuthenticator::new_mandatory_from_bytes_with_substitution(
                  protocol_byte::kReconfigure, partial_nonce, context->contributor_auth_keys,
                  substitution->retired_auth_key(), substitution->new_auth_key())
            : auth::MessageAuthenticator::new_mandatory_from_bytes(
                  protocol_byte::kReconfigure, partial_nonce, context->contributor_auth_keys);
    if (!authenticator) return pass(authenticator);

    // The contribution goes out as the first message and is also kept in the session, because
    // take_round1_nonces has to combine it with the peers' contributions.
    NonceContribution contribution = generate_nonce_contribution(rng);
    std::vector<ProtocolMessage> outbox{build_nonce_broadcast(own, contribution)};
    // Copied now, because the context is moved into its phase in the switch below, while the
    // session needs the list in every round.
    std::vector<AuthKey> contributors = context->contributor_auth_keys;
    Phase phase;
    switch (*construction) {
        case PackageConstructionId::VeCapsuleSecp256k1V1: {
            // Messages for the peers go to the outbox, and the deltas meant for this device stay
            // in the phase. The context is moved only after the round has been built from it.
            auto round1 = build_round1_delta_messages(own, *context, rng);
            if (!round1) return pass(round1);
            std::move(round1->messages.begin(), round1->messages.end(), std::back_inserter(outbox));
            phase = DeltaRound{std::move(*context), std::move(round1->self_deltas)};
            break;
        }
        case PackageConstructionId::SplitPartialSecp256k1V1: {
            auto round1 = build_split_partial_round1(*context, rng);
            if (!round1) return pass(round1);
            std::move(round1->messages.begin(), round1->messages.end(), std::back_inserter(outbox));
            phase = SplitPartialDeltaRound{std::move(*context), std::move(round1->own)};
            break;
        }
        // package_construction_for_child has already refused this construction, so the case only
        // keeps the switch complete.
        case PackageConstructionId::NoneAllLiveV1:
            return founding_only_construction();
    }

    ReconfigureGroupPreparationSession session(std::move(*authenticator));
    session.contributor_auth_keys_ = std::move(contributors);
    session.outbox_ = std::move(outbox);
    session.wallet_epoch_ = std::move(wallet_epoch);
    session.phase_ = std::move(phase);
    session.substitution_ = std::move(substitution);
    session.own_nonce_contribution_ = std::move(contribution);
    // Set on each device of a wallet group, also on those without wallet_epoch_, so that
    // run_finalize knows to insist on the rank-zero member's announcement.
    session.wallet_transition_ = wallet_input.wallet_parent;
    session.own_auth_key_ = own;
    return session;
}

// The senders from whom a batch is expected. This device's own messages never arrive in a batch,
// so it is taken out here and its own part is added from the phase.
std::set<AuthKey> ReconfigureGroupPreparationSession::other_contributors() const {
    std::set<AuthKey> out(contributor_auth_keys_.begin(), contributor_auth_keys_.end());
    out.erase(own_auth_key_);
    return out;
}

// Hands out the queued messages once per round. The state changes to WaitingForMessages, so a
// second call before the next accepted batch is refused rather than sending the round again.
Result<std::vector<ProtocolMessage>> ReconfigureGroupPreparationSession::generate_messages() {
    if (state_ != ReconfigureGroupState::Ready) return fail(invalid_state("Ready", state_));
    // After the final batch the outbox is empty and the artifacts are ready, so this last call
    // sends nothing and only opens the way to finalize().
    if (outbox_.empty() && prepared_) {
        state_ = ReconfigureGroupState::Complete;
        return std::vector<ProtocolMessage>{};
    }
    state_ = ReconfigureGroupState::WaitingForMessages;
    // Empties the outbox as it returns it, so the next phase starts with nothing left over from
    // this round.
    return std::exchange(outbox_, {});
}

// The cheap round test comes first, then the authenticator, then the duplicate guard. A message
// that fails authentication therefore never marks its sender and recipient as seen.
Result<void> ReconfigureGroupPreparationSession::check_message(const ProtocolMessage& m) {
    if (m.round != round_) {
        const std::string expected = std::to_string(round_);
        const std::string got = std::to_string(m.round);
        return invalid("round",
                       "message round " + got + " does not match session round " + expected,
                       std::nullopt, expected, got);
    }
    if (auto ok = authenticator_.verify(m); !ok) return ok;
    // The guard works on the pair of sender and recipient, which lets a contributor send a
    // broadcast and directed messages in the same round, though not two messages to the same
    // target.
    return dedup_.check(m.sender, m.recipient, round_);
}

// Failures come in two kinds. A batch refused by check_message can be replaced by another, but an
// error from advance_phase ends the session, because by then the phase has been moved out and its
// nonce contribution may be spent.
Result<void> ReconfigureGroupPreparationSession::process_messages(
    std::span<const ProtocolMessage> messages, crypto::RandomSource& rng) {
    if (state_ != ReconfigureGroupState::WaitingForMessages)
        return fail(invalid_state("WaitingForMessages", state_));
    // A batch that fails these checks is refused as a whole and leaves the
    // session as it was, so the caller can still deliver the right batch:
    // the duplicate guard forgets the pairs of this batch too (a batch is
    // the whole of a round, so it held none before).
    for (const auto& m : messages) {
        if (auto ok = check_message(m); !ok) {
            dedup_.advance_round(round_);
            return ok;
        }
    }
    if (auto ok = advance_phase(messages, rng); !ok) {
        state_ = ReconfigureGroupState::Failed;
        phase_ = std::monostate{};  // the phase's secrets wipe themselves
        wallet_epoch_.reset();
        own_nonce_contribution_.reset();
        outbox_.clear();
        return ok;
    }
    // The round is raised only after the phase has finished, since the phase handlers still use
    // round_ for the sender check and in their errors.
    ++round_;
    dedup_.advance_round(round_);
    // Ready is set after the last round as well. generate_messages tells the two cases apart by
    // the empty outbox and the prepared artifacts.
    state_ = ReconfigureGroupState::Ready;
    return {};
}

Result<void> ReconfigureGroupPreparationSession::advance_phase(
    std::span<const ProtocolMessage> messages, crypto::RandomSource& rng) {
    // The phase leaves the session before its handler runs. Whatever the handler does not pass on
    // to the next phase is destroyed on return, and a failure leaves monostate behind.
    Phase phase = std::exchange(phase_, std::monostate{});
    Result<Phase> next = [&]() -> Result<Phase> {
        if (auto* delta = std::get_if<DeltaRound>(&phase))
            return run_delta_round(std::move(*delta), messages, rng);
        if (auto* fragment = std::get_if<FragmentRound>(&phase))
            return run_finalize(std::move(*fragment), messages);
        if (auto* split = std::get_if<SplitPartialDeltaRound>(&phase))
            return run_split_partial_delta_round(std::move(*split), messages, rng);
        if (auto* split = std::get_if<SplitPartialCommitmentRound>(&phase))
            return run_split_partial_commitment_round(std::move(*split), messages);
        // Reached for monostate and for Done, the two alternatives that have no handler for
        // another batch.
        return reconfigure_failed("session already completed or failed");
    }();
    if (!next) return pass(next);
    phase_ = std::move(*next);
    return {};
}

Result<ReconfigureGroupPreparationSession::Phase>
ReconfigureGroupPreparationSession::run_delta_round(DeltaRound phase,
                                                    std::span<const ProtocolMessage> messages,
                                                    crypto::RandomSource& rng) {
    // The nonces come first, because this call also moves the authenticator on to the session id
    // under which the round-2 messages are checked.
    auto directed = take_round1_nonces(messages);
    if (!directed) return pass(directed);
    // Combines the deltas this device kept for itself with those its peers directed to it, and
    // turns them into the fragment entries for the child's members.
    auto entries = build_round2_fragment_entries(own_auth_key_, phase.context, phase.own_deltas,
                                                 *directed, rng);
    if (!entries) return pass(entries);
    // The entries are copied into the batch and not moved. The originals go into FragmentRound,
    // because this device's own broadcast is not among the messages it receives in round 2.
    ReconfigurePreparationFragmentBatch batch{*entries, std::nullopt};
    // Only the rank-zero member has a wallet epoch here. It announces the material and keeps the
    // epoch, whose chain code run_finalize still needs.
    if (wallet_epoch_)
        batch.wallet_material = WalletEpochMaterialWire::from_material(wallet_epoch_->material);
    auto data = pelu_types::cbor::cbor_to_vec(batch);
    if (!data) return pass(data);

    outbox_.clear();
    // The message is built while round_ has not yet been raised, so it names round 2 outright.
    // Peers accept it once their own session has reached that round.
    outbox_.push_back(
        ProtocolMessage{2, own_auth_key_, std::nullopt, std::move(*data), std::nullopt});
    // The own deltas go with `phase` when this returns.
    return FragmentRound{std::move(phase.context), std::move(*entries)};
}

// Separates the nonce contributions from the round's directed messages, derives the session id
// from them and returns the directed part for the delta step.
Result<std::vector<ProtocolMessage>> ReconfigureGroupPreparationSession::take_round1_nonces(
    std::span<const ProtocolMessage> messages) {
    if (!own_nonce_contribution_) return reconfigure_failed("session already completed or failed");
    const std::set<AuthKey> contributors(contributor_auth_keys_.begin(),
                                         contributor_auth_keys_.end());
    // Moved out and reset at once, so the contribution serves for one session id only. A later
    // failure in this round does not bring it back, but the session is then Failed anyway.
    NonceContribution own_contribution = std::move(*own_nonce_contribution_);
    own_nonce_contribution_.reset();
    auto nonces = collect_nonce_contributions(messages, own_auth_key_, std::move(own_contribution),
                                              contributors, Operation::ReconfigureGroup);
    if (!nonces) return pass(nonces);
    // The sender check is made on the directed messages, so a peer that sent its nonce but no
    // deltas is noticed here, before the session id changes.
    if (auto ok = validate_sender_set(other_contributors(), nonces->directed, round_); !ok)
        return pass(ok);
    // Set last, after all the checks in this function have passed. From here on messages are
    // verified under the id built from all contributions instead of the partial nonce alone.
    authenticator_.set_session_id(
        derive_full_nonce(protocol_byte::kReconfigure, std::nullopt, nonces->contributions));
    return std::move(nonces->directed);
}

// Turns the fragment batches into the finished child in a fixed order: wallet material, assembled
// fragments, package hashes, public state, final packages, then the share. The state needs the
// hashes and the packages need the state's id, which is why the packages are built twice.
Result<ReconfigureGroupPreparationSession::Phase> ReconfigureGroupPreparationSession::run_finalize(
    FragmentRound phase, std::span<const ProtocolMessage> messages) {
    const auto& context = phase.context;
    // A fragment sent to one party would not be seen by the others, who could then assemble
    // something else, so a single directed message fails the round and names its sender.
    for (const auto& m : messages) {
        if (m.recipient) {
            return fail(CryptoError::Security{
                SecurityViolation::MaliciousParty,
                std::string(pelu_types::error::name(Operation::ReconfigureGroup)) + " round " +
                    std::to_string(round_) + " expects broadcast messages only",
                pelu_sessions::detail::prefix(m.sender), round_});
        }
    }
    if (auto ok = validate_sender_set(other_contributors(), messages, round_); !ok) return pass(ok);

    // The wallet of the child's epoch: this device's own, when it is the
    // rank-zero member, else the rank-zero member's announcement.
    std::optional<PreparedWalletEpoch> own_epoch = std::exchange(wallet_epoch_, std::nullopt);
    std::optional<WalletEpochMaterial> announced;
    const ChildParticipant* rank_zero = nullptr;
    if (wallet_transition_) {
        auto found = wallet_rank_zero(context.child_participants);
        if (!found) return pass(found);
        // The context lives in `phase` until the return and is not changed here, so the pointer
        // into its roster stays valid throughout.
        rank_zero = *found;
    }
    for (const auto& m : messages) {
        auto batch = read_preparation_fragment_batch(m.data);
        if (!batch) return pass(batch);
        // The wallet part is optional in the batch, and most contributors leave it out. Where it
        // appears, it must belong to a wallet transition, come from the rank-zero member and be
        // the first one.
        if (!batch->wallet_material) continue;
        if (!wallet_transition_)
            return reconfigure_failed("fragment batch carried unexpected wallet material");
        if (m.sender != rank_zero->auth_key())
            return reconfigure_failed(
                "only the rank-zero participant may announce wallet material");
        if (announced) return reconfigure_failed("fragment round duplicated wallet material");
        auto material = std::move(*batch->wallet_material).into_material();
        if (!material) return pass(material);
        announced = std::move(*material);
    }
    // When this device is the rank-zero member, its material is in own_epoch and no announcement
    // can arrive, since its own batch is not in `messages`.
    if (wallet_transition_ && rank_zero->auth_key() != own_auth_key_ && !announced)
        return reconfigure_failed(
            "wallet transition is missing the rank-zero material announcement");
    // Points into one of the two locals above and stays null for a non-wallet group. Moving the
    // chain code out of own_epoch later leaves the material it points to in place.
    const WalletEpochMaterial* wallet =
        own_epoch ? &own_epoch->material : (announced ? &*announced : nullptr);

    // This device's own entries are passed in beside the peers' batches, so that each contributor
    // is represented in the assembled fragments.
    auto assembled =
        assemble_forward_share_packages(own_auth_key_, context, phase.own_entries, messages);
    if (!assembled) return pass(assembled);

    // The manifest first: each package is hashed while it still points at a
    // zero state id (the hash leaves the state ids out), so the child can
    // commit to the packages before its own id exists.
    std::vector<cs::ChildSharePackageEntry> entries;
    entries.reserve(context.child_participants.size());
    // The manifest follows the order of the child roster, which roster_record already bound into
    // the round-1 nonce, so contributors list the entries in the same order.
    for (const auto& member : context.child_participants) {
        const auto it = assembled->find(member.logical_identity_id());
        if (it == assembled->end())
            return reconfigure_failed("missing assembled package fragments for child identity");
        // Only ve-capsule children may pass. The other two cases return, so a phase that was
        // started with the wrong construction cannot get as far as a package.
        switch (context.package_construction) {
            case PackageConstructionId::VeCapsuleSecp256k1V1:
                break;
            case PackageConstructionId::NoneAllLiveV1:
                return invalid("package_construction_id",
                               "none-all-live-v1 never assembles forward-share packages",
                               std::nullopt, "no package assembly",
                               construction_name(PackageConstructionId::NoneAllLiveV1));
            case PackageConstructionId::SplitPartialSecp256k1V1:
                return invalid("package_construction_id",
                               "split-partial reconfigures never assemble forward-share packages; "
                               "the recovery target's manifest entry binds the split-partial "
                               "manifest",
                               hex_prefix(member.auth_key()), "split-partial assembly phase",
                               construction_name(PackageConstructionId::SplitPartialSecp256k1V1));
        }
        // The fragments are passed as a copy here, because the second loop needs them again for
        // the final package.
        auto package = member_package(context, member, it->second, StateId{}, wallet);
        if (!package) return pass(package);
        auto hash = package->package_hash();
        if (!hash) return pass(hash);
        // The entry ties the hash to the member, its recovery key and the contributors, which is
        // how the child's state commits to a package not yet in its final form.
        auto entry = cs::ChildSharePackageEntry::create(member.logical_identity_id(),
                                                        member.recovery_key_fingerprint(),
                                                        context.contributor_auth_keys, *hash);
        if (!entry) return pass(entry);
        entries.push_back(std::move(*entry));
    }

    auto child = ChildPublicState::create(
        context.parent_state_id, context.threshold, context.chain_code, context.group_epoch,
        construction_name(context.package_construction), std::string(kTransitionKind),
        {std::string(kPrepareCapability)}, context.child_participants, context.retired_logical_ids,
        context.tombstoned_logical_ids, context.child_public_key_package, std::move(entries));
    if (!child) return pass(child);
    // A wallet group's child carries the epoch's commitments, which the
    // rank-zero share's wallet chain code and the sealed seed list answer to.
    std::optional<pelu_types::wallet_chain_code::WalletCommitments> commitments;
    if (wallet != nullptr) {
        auto made = pelu_types::wallet_chain_code::WalletCommitments::create(
            wallet->wallet_cc_commitment(), wallet->wallet_seed_commitment());
        if (!made) return pass(made);
        commitments = std::move(*made);
    }
    // Commitments are attached before the id is taken, so that the id, the packages and the
    // artifacts all refer to the same finished state. A non-wallet child passes an empty optional.
    ChildPublicState state = std::move(*child).with_wallet_commitments(std::move(commitments));
    auto state_id = state.state_id();
    if (!state_id) return pass(state_id);

    std::vector<ForwardSharePackage> packages;
    packages.reserve(context.child_participants.size());
    for (const auto& member : context.child_participants) {
        const auto it = assembled->find(member.logical_identity_id());
        if (it == assembled->end()) return fail(missing_final_package_fragments_error());
        // Same inputs as in the first pass, except for the real target id. The fragments can be
        // moved now, because nothing reads them afterwards.
        auto package = member_package(context, member, std::move(it->second), *state_id, wallet);
        if (!package) return pass(package);
        // The size limits depend on the construction, so they are checked on each final package
        // before it joins the list.
        if (auto ok = package->validate_fragment_ciphertext_caps(context.package_construction); !ok)
            return pass(ok);
        packages.push_back(std::move(*package));
    }
    // Every package must be able to activate its member before this device
    // attests a state that commits it: a contributor that sent a wrong delta
    // or fragment would otherwise leave the new member a package it can
    // never open, under a certificate every check accepts.
    for (const auto& package : packages) {
        if (auto ok = pelu_propagation::certified_edge::verify_forward_share_package_for_activation(
                state, package, context.contributor_auth_keys);
            !ok)
            return pass(ok);
    }

    // The substituted member's device keeps no share of the child.
    std::optional<PendingKeyShare> pending;
    // With a substitution, the retired member's device still contributes and gets the child's
    // state and packages, but its artifacts come without a pending share.
    if (!(substitution_ && substitution_->retired_auth_key() == own_auth_key_)) {
        std::optional<crypto::SecretArray<32>> wallet_chain_code;
        // Only the rank-zero member's own epoch holds the wallet chain code; other devices build
        // their share with an empty optional.
        if (own_epoch) wallet_chain_code = std::move(own_epoch->wallet_chain_code);
        auto share = build_local_child_pending_key_share(context, state.participants(),
                                                         std::move(wallet_chain_code));
        if (!share) return pass(share);
        pending = std::move(*share);
    }
    auto artifacts = PreparedReconfigureGroupArtifacts::from_verified_parts(
        std::move(pending), std::move(state), std::move(packages));
    if (!artifacts) return pass(artifacts);
    // Setting the artifacts and clearing the outbox is the signal by which the next
    // generate_messages call moves to Complete.
    prepared_ = std::move(*artifacts);
    outbox_.clear();
    return Done{};
}

// Can succeed once. Whether it hands out the artifacts or an error, the session is emptied and
// left in Failed, so a call made before Complete also loses what had been prepared.
Result<PreparedReconfigureGroupArtifacts> ReconfigureGroupPreparationSession::finalize() && {
    Result<PreparedReconfigureGroupArtifacts> out =
        [&]() -> Result<PreparedReconfigureGroupArtifacts> {
        if (state_ != ReconfigureGroupState::Complete)
            return fail(invalid_state("Complete", state_));
        if (!prepared_) return reconfigure_failed("no prepared reconfiguration artifacts");
        return std::move(*prepared_);
    }();
    // Runs after the lambda has moved the artifacts into `out`, so only the moved-from shell is
    // dropped on success, and on an error any artifacts still held.
    prepared_.reset();
    phase_ = std::monostate{};
    wallet_epoch_.reset();
    own_nonce_contribution_.reset();
    state_ = ReconfigureGroupState::Failed;
    return out;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
