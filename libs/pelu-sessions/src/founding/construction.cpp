// The founding's share construction: from the completed key generation to the
// prepared genesis (begin_construction, rounds 4 and 5, prepare_founding) and
// the wallet seed of a wallet-enabled founding.
#include <algorithm>
#include <string>
#include <utility>

#include "founding/internal.hpp"
#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_share.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/types/founding.hpp"

namespace pelu_sessions::sessions::founding {

using internal::fail;
using internal::invalid_state;
using internal::refuse;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildSharePackageEntry;
using pelu_types::types::certified_state::FoundingContextV1;
using pelu_types::types::certified_state::FoundingGenesisBindingV1;
using pelu_types::types::certified_state::FoundingRosterEntryV1;
using pelu_types::types::certified_state::MembershipKind;
using pelu_types::types::certified_state::StateId;
using pelu_types::wallet_chain_code::WalletSeedList;
using wallet_seed_payload::WalletEpochMaterialWire;
namespace cs = pelu_types::types::certified_state;

namespace {

// Turns a finished key generation into a prepared genesis that is filed in the journal. The
// founding's inputs are hashed into a parent state id, and a context built around that id carries
// the data of the later steps. An all-live founding is prepared at once; a ve-capsule one first
// exchanges deltas and then fragments, with construction_state_ passing the context from step to
// step. Both ways end in prepare_founding, which builds state, packages and certificate, and then
// in the attestation phase. Wallet material is drawn by the rank-zero founder or fixed by the
// configuration.
constexpr int kWalletSeedDraws = 8;
// Serves both as the group epoch of the context and as the epoch inside the wallet chain-code
// commitment, so the two stay equal.
constexpr std::uint32_t kGenesisEpoch = 1;
// This name and the capability below go into the child state, which each founder builds for
// itself, so all founders need the same text.
constexpr std::string_view kFoundingProtocolFamily = "founding_roster_v1";
constexpr std::string_view kFoundingDkgProofCapability = "founding-dkg-proof-v1";

// The package of one child participant to `to_state_id`, from the helpers'
// fragments collected for it; the rank-zero member's carries the sealed seed
// list when the founding announces a wallet.
Result<ForwardSharePackage> founding_package(const ReconfigureGroupPreparationContext& context,
                                             const ChildParticipant& participant,
                                             const AssembledFragments& fragments,
                                             const std::optional<WalletEpochMaterial>& wallet,
                                             const StateId& to_state_id) {
    // The fragments are keyed by logical identity id. A member without any is refused and not
    // skipped, so that the package list covers the full roster.
    const auto collected = fragments.find(participant.logical_identity_id());
    if (collected == fragments.end()) {
        return refuse("forward_share_packages",
                      "founding package fragments do not cover the full roster");
    }
    auto bundle = reconfigure_group::ve_capsule_clean::build_ve_capsule_auxiliary_bundle(
        context, participant);
    if (!bundle) return fail(std::move(bundle.error()));
    // The fragments are read through a const reference and left in place, because prepare_founding
    // builds the packages twice from the same map.
    auto package = ForwardSharePackage::create(
        participant.logical_identity_id(), participant.recovery_key_fingerprint(),
        context.parent_state_id, to_state_id, collected->second, std::move(*bundle));
    if (!package) return fail(std::move(package.error()));
    // `wallet` is empty when the configuration fixed the commitments or no wallet is enabled, and
    // then the rank-zero package goes out without a sealed list.
    if (participant.rank() == 0 && wallet) {
        return std::move(*package).with_auxiliary_sealed_payload(wallet->sealed_seed_payload());
    }
    return package;
}

// Gives one package per child participant, in the participants' order, and stops at the first
// failure. prepare_founding calls it with a zero id to get the hashes and again with the real
// child id.
Result<std::vector<ForwardSharePackage>> founding_packages(
    const ReconfigureGroupPreparationContext& context, const AssembledFragments& fragments,
    const std::optional<WalletEpochMaterial>& wallet, const StateId& to_state_id) {
    // Tested apart from the loop: with no participants the loop would not run at all and an empty
    // list would pass as success.
    if (fragments.empty()) {
        return refuse("forward_share_packages",
                      "founding package fragments do not cover the full roster");
    }
    std::vector<ForwardSharePackage> out;
    out.reserve(context.child_participants.size());
    for (const auto& participant : context.child_participants) {
        auto package = founding_package(context, participant, fragments, wallet, to_state_id);
        if (!package) return fail(std::move(package.error()));
        out.push_back(std::move(*package));
    }
    return out;
}

}  // namespace

// ---- wallet seed ---------------------------------------------------------------------

Result<WalletSeed> random_wallet_seed(crypto::RandomSource& rng) {
    // The secp256k1 order lies so close to 2^256 that a uniform draw is refused with odds of about
    // 1 in 2^128. The bound matters for a broken source: one that returns only zero bytes fails
    // eight times and ends in an error instead of looping forever.
    for (int draw = 0; draw < kWalletSeedDraws; ++draw) {
        // The draw wipes itself when it goes, refused or copied into the seed.
        crypto::SecretArray<32> bytes;
        rng.fill(bytes.span());
        auto seed = WalletSeed::create(bytes.array());
        // Whether a uniform draw falls outside [1, n) is public: it only
        // decides that another, independent draw is made.
        if (seed) return seed;
    }
    return fail(CryptoError::primitive("secp256k1 scalar generation",
                                       "failed to sample a canonical nonzero wallet seed"));
}

// Reads only the parent state id and the child participants of the context, so both must be set
// before the call. From the one seed come the two public commitments, the sealed list and the
// wallet chain code, which is returned beside the material for the founder's own share.
Result<SealedFoundingWalletSeed> seal_founding_wallet_seed(
    WalletSeed seed, const ReconfigureGroupPreparationContext& context, const AuthKey& own_auth_key,
    crypto::RandomSource& rng) {
    // `seed` is a parameter: it wipes itself on every way out.
    const auto& participants = context.child_participants;
    const auto founder = std::find_if(participants.begin(), participants.end(),
                                      [&](const auto& p) { return p.auth_key() == own_auth_key; });
    if (founder == participants.end()) {
        return refuse("own_auth_key", "wallet founder is absent from child roster");
    }
    // The sealed list travels only in the rank-zero member's package, so a list sealed to another
    // member would never be delivered.
    if (founder->rank() != 0) {
        return refuse("rank", "only the rank-zero founder may seal wallet seed material");
    }
    // The founder seals to its own recovery key: the list is there for it to get back when it
    // recovers its share.
    auto capability =
        reconfigure_group::ve_capsule_clean::parse_recovery_capability_for_ve_capsule(*founder);
    if (!capability) return fail(std::move(capability.error()));
    const auto& recipient_bytes = capability->public_key_bytes();
    // std::copy below knows nothing of the array's size, so a longer key would write past its 33
    // bytes and a shorter one would leave zeros at the end.
    if (recipient_bytes.size() != 33) {
        return refuse("recovery_public_key", "wallet seed recipient key must be exactly 33 bytes");
    }
    crypto::ByteArray<33> recipient{};
    std::copy(recipient_bytes.begin(), recipient_bytes.end(), recipient.begin());

    const auto& parent = context.parent_state_id.bytes();
    // The chain code and the seed commitment are both computed before the seed moves into the list
    // below.
    auto chain_code = pelu_types::wallet_chain_code::wallet_chain_code_v1(seed, parent);
    // C_w and C_s are commitments: public by design, as the state carries them.
    const auto cc_commitment = pelu_types::wallet_chain_code::wallet_cc_commitment_v1(
        kGenesisEpoch, parent, chain_code.array());
    auto seed_commitment = pelu_types::wallet_chain_code::wallet_seed_commitment(seed);
    if (!seed_commitment) return fail(std::move(seed_commitment.error()));
    auto commitments =
        pelu_types::wallet_chain_code::WalletCommitments::create(cc_commitment, *seed_commitment);
    if (!commitments) return fail(std::move(commitments.error()));

    std::vector<WalletSeed> seeds;
    seeds.push_back(std::move(seed));
    auto list = WalletSeedList::create(std::move(seeds));
    if (!list) return fail(std::move(list.error()));
    auto sealed = wallet_seed_payload::seal_wallet_seed_payload(
        recipient, parent, founder->logical_identity_id().bytes(), *list, rng);
    if (!sealed) return fail(std::move(sealed.error()));
    // Sealing does not limit its output, so the bound of 8,192 bytes is applied here.
    auto material = WalletEpochMaterial::create(*commitments, std::move(*sealed));
    if (!material) return fail(std::move(material.error()));
    return SealedFoundingWalletSeed{std::move(*material), std::move(chain_code)};
}

// ---- checks of the prepared state --------------------------------------------------

Result<void> validate_founding_dkg_binding(const ChildPublicState& child,
                                           std::span<const AuthKey> founding_live_set,
                                           const InternalDkgResult& dkg_result) {
    // The context was filled from the proof's transcript, so it is compared with the executed run
    // and the live set. The absence test comes first because the other two dereference the
    // optional. Order and length of the live set count as well as its keys.
    const auto& context = child.founding_context();
    if (!context ||
        !std::equal(context->founding_live_set().begin(), context->founding_live_set().end(),
                    founding_live_set.begin(), founding_live_set.end()) ||
        context->certeq_transcript_hash() != dkg_result.transcript.certeq_transcript_hash()) {
        return refuse("founding_context",
                      "assembled founding context drifted from the executed DKG");
    }
    // An absent chain code is refused like a different one.
    if (!child.chain_code() || *child.chain_code() != dkg_result.transcript.chain_code()) {
        return refuse("chain_code",
                      "assembled child chain code drifted from RecoveryData transcript");
    }
    return {};
}

// ---- the start of the construction -------------------------------------------------

Result<void> FoundingSession::begin_construction(crypto::RandomSource& rng) {
    if (state_ != FoundingState::AwaitingConstruction) {
        return fail(invalid_state("AwaitingConstruction", state_));
    }
    if (!dkg_result_) return refuse("dkg_result", "completed DKG result is missing");
    // Only read here. prepare_founding takes the result for good, and the ve-capsule path needs
    // its transcript once more after round 5.
    const InternalDkgResult& dkg = *dkg_result_;
    const std::uint16_t threshold = config_.threshold();
    const auto construction = config_.package_construction_id();

    // Built first, so a transcript that yields no proof stops the construction before anything is
    // drawn or sent. The all-live path hands this proof on; the ve-capsule path makes it again in
    // process_construction_fragments.
    auto proof =
        FoundingDkgProofV1::create(dkg.transcript, dkg.certeq_certificates, contributor_set_);
    if (!proof) return fail(std::move(proof.error()));

    // Takes in the full roster with ranks, founders outside the live set included; the live set
    // goes into the binding as a separate argument.
    std::vector<FoundingRosterEntryV1> ranked_full_roster;
    for (const auto& m : config_.full_roster()) {
        auto entry = FoundingRosterEntryV1::create(m.auth_key, m.rank);
        if (!entry) return fail(std::move(entry.error()));
        ranked_full_roster.push_back(std::move(*entry));
    }
    // The key generation always yields its chain code (round 3 refuses a
    // result whose transcript derives another), so there is no absent one
    // to refuse here.
    auto binding = FoundingGenesisBindingV1::create(
        threshold, dkg.key_share.group_public_key, dkg.chain_code,
        dkg.transcript.certeq_transcript_hash(), config_.founding_live_set(),
        std::move(ranked_full_roster));
    if (!binding) return fail(std::move(binding.error()));
    auto binding_hash = binding->hash();
    if (!binding_hash) return fail(std::move(binding_hash.error()));
    // A genesis has no earlier state, so the hash of its binding serves as the parent id.
    // Enrollment hashes, wallet commitments and packages all refer to it, so founders must feed
    // the binding the same threshold, keys, ranks and transcript hash to arrive at the same id.
    const StateId parent_state_id(*binding_hash);

    const std::string key_type(cs::required_recovery_key_type(construction));
    std::vector<ChildParticipant> participants;
    for (const auto& m : config_.full_roster()) {
        if (construction == PackageConstructionId::SplitPartialSecp256k1V1) {
            return refuse("package_construction_id", "split-partial founding is refused");
        }
        // This test has to come before the recovery key is chosen, since the ve-capsule branch
        // below dereferences the optional.
        if (construction == PackageConstructionId::VeCapsuleSecp256k1V1 &&
            !m.recovery_public_data) {
            return refuse("recovery_public_data",
                          "ve-capsule founding member has no recovery bundle");
        }
        // An all-live member holds its own share: its recovery key is the
        // self-held marker, its own auth key.
        crypto::Bytes recovery_key = construction == PackageConstructionId::NoneAllLiveV1
                                         ? crypto::Bytes(m.auth_key.begin(), m.auth_key.end())
                                         : *m.recovery_public_data;
        // Hashed before the recovery key is moved into the participant on the next statement.
        const auto enrollment = cs::certified_enrollment_binding_hash(
            parent_state_id, m.auth_key, construction, recovery_key, m.rank);
        auto participant = ChildParticipant::create(m.auth_key, key_type, std::move(recovery_key),
                                                    m.rank, MembershipKind::New, enrollment);
        if (!participant) return fail(std::move(participant.error()));
        participants.push_back(std::move(*participant));
    }

    // The decoded key package's signing share wipes itself when it goes.
    auto frost = protocol::frost::validate_frost_payload(dkg.key_share);
    if (!frost) return fail(std::move(frost.error()));
    // Needs the finished participant list, which moves into the context further down.
    auto verifying_shares = reconfigure_group::derive_child_verifying_shares(
        contributor_set_, frost->public_key_package, dkg.key_share, participants);
    if (!verifying_shares) return fail(std::move(verifying_shares.error()));
    // The group's verifying key is carried over from the key generation; the shares are the ones
    // just derived for the child participants.
    auto child_package =
        quorix_core::keys::PublicKeyPackage::create(
            *verifying_shares, frost->public_key_package.verifying_key(), threshold)
            .serialize();
    if (!child_package) {
        return fail(CryptoError::OperationFailed{
            pelu_types::error::Operation::Keygen,
            "failed to serialize founding public key package: " + child_package.error().to_string(),
            std::nullopt, std::nullopt});
    }

    // The key share is cloned because dkg_result_ keeps its own until prepare_founding.
    // Participants, verifying shares and public key package are moved in, so nothing below may use
    // the locals again.
    ReconfigureGroupPreparationContext context;
    context.key_share = dkg.key_share.clone();
    context.parent_state_id = parent_state_id;
    context.ceremony_value = ceremony_id_;
    context.contributor_auth_keys = contributor_set_;
    for (const auto& entry : dkg.key_share.ranked_roster())
        context.ranked_roster.emplace_back(entry.auth_key, entry.rank.value);
    context.child_participants = std::move(participants);
    context.child_verifying_shares = std::move(*verifying_shares);
    context.child_public_key_package = std::move(*child_package);
    context.package_construction = construction;
    context.threshold = threshold;
    context.group_epoch = kGenesisEpoch;
    context.chain_code = dkg.chain_code;

    // Only the rank-zero founder of a wallet that no configuration fixed
    // draws its seed; everyone else learns the commitments in round 5.
    const auto& roster = config_.full_roster();
    // With ranks 0, 1, 1 and no fixed commitments, the first founder draws and the other two do
    // not. With fixed commitments nobody draws.
    const bool wallet_founder =
        config_.wallet_enabled() && !config_.wallet_commitments() &&
        std::any_of(roster.begin(), roster.end(), [&](const FoundingRosterMember& m) {
            return m.auth_key == own_auth_key_ && m.rank == 0;
        });
    if (wallet_founder) {
        auto seed = random_wallet_seed(rng);
        if (!seed) return fail(std::move(seed.error()));
        // Has to run after the context is filled, as sealing reads it, and before the switch below
        // moves the context away.
        auto sealed = seal_founding_wallet_seed(std::move(*seed), context, own_auth_key_, rng);
        if (!sealed) return fail(std::move(sealed.error()));
        wallet_material_ = std::move(sealed->material);
        // Despite its name this member holds the chain code derived from the seed. The seed itself
        // went into the sealed list. prepare_founding moves the code into this founder's share.
        wallet_seed_ = std::move(sealed->wallet_chain_code);
    }

    phase_ = FoundingPhase::Construction;
    auto authenticator = sessions::auth::MessageAuthenticator::new_mandatory_from_bytes(
        protocol_byte::kFounding, founding_phase_nonce(ceremony_id_, FoundingPhase::Construction),
        config_.founding_live_set());
    if (!authenticator) return fail(std::move(authenticator.error()));
    authenticator_ = std::move(*authenticator);
    // An all-live founding reads no message with this tracker: enter_attestation_phase replaces it
    // with one at round 6.
    dedup_ = dedup::DedupTracker(0);

    switch (construction) {
        case PackageConstructionId::NoneAllLiveV1: {
            // With nothing to recover there are no fragments, so an empty map is passed and rounds
            // 4 and 5 are skipped.
            auto prepared = prepare_founding(std::move(context), std::move(*proof), {}, rng);
            if (!prepared) return fail(std::move(prepared.error()));
            prepared_.emplace(std::move(*prepared));
            construction_state_ = ConstructionDone{};
            return enter_attestation_phase();
        }
        case PackageConstructionId::VeCapsuleSecp256k1V1: {
            // Stays empty for a founder outside the contributor set; process_construction_deltas
            // takes that absence as the sign to expect no deltas.
            std::optional<SelfDeltaMap> kept;
            std::vector<ProtocolMessage> deltas;
            if (is_contributor()) {
                auto round1 =
                    reconfigure_group::build_round1_delta_messages(own_auth_key_, context, rng);
                if (!round1) return fail(std::move(round1.error()));
                deltas = std::move(round1->messages);
                // The messages come from the group reconfiguration's first round, which is round 4
                // here, so their number is overwritten before they go out.
                for (auto& m : deltas) m.round = 4;
                kept = std::move(round1->self_deltas);
            }
            construction_state_ = ConstructionAwaitingDeltas{std::move(context), std::move(kept)};
            advance_ready(std::move(deltas));
            return {};
        }
        // Reached only when the roster loop above had no member to refuse the construction on; the
        // result is the same refusal.
        case PackageConstructionId::SplitPartialSecp256k1V1:
            break;
    }
    return refuse("package_construction_id", "split-partial founding is refused");
}

// ---- rounds 4 and 5 ---------------------------------------------------------------------

Result<void> FoundingSession::process_construction_deltas(std::span<const ProtocolMessage> messages,
                                                          crypto::RandomSource& rng) {
    auto* current = std::get_if<ConstructionAwaitingDeltas>(&construction_state_);
    if (current == nullptr) {
        return refuse("construction_state", "wrong construction delta typestate");
    }
    // The step is moved out before the variant is reset, since `current` points into it. From here
    // on an error leaves ConstructionNotStarted, so the same deltas cannot be processed twice.
    ConstructionAwaitingDeltas step = std::move(*current);
    construction_state_ = ConstructionNotStarted{};

    // A founder outside the contributor set kept no deltas and gets none.
    std::set<AuthKey> expected;
    // With contributors A, B, C, founder A expects B and C, while a founder D outside the set
    // expects nobody and passes with no messages.
    if (step.kept_deltas) {
        expected.insert(contributor_set_.begin(), contributor_set_.end());
        expected.erase(own_auth_key_);
    }
    if (auto ok = validate_sender_set(expected, messages, round_); !ok) return ok;

    std::vector<ReconfigurePreparationFragmentEntry> entries;
    std::vector<ProtocolMessage> out;
    if (step.kept_deltas) {
        // Combines the deltas this founder kept for itself with those received from the other
        // contributors.
        auto built = reconfigure_group::build_round2_fragment_entries(
            own_auth_key_, step.context, *step.kept_deltas, messages, rng);
        if (!built) return fail(std::move(built.error()));
        entries = std::move(*built);  // one per child member, by identity
        if (!entries.empty()) {
            // The entries are copied into the batch because this founder needs them again in round
            // 5, when its own broadcast is not among the messages it reads.
            FoundingConstructionFragmentBatch batch{entries, std::nullopt};
            // At this point only the rank-zero founder that drew a seed holds material, so no
            // other founder's batch announces any.
            if (wallet_material_) {
                batch.wallet_material = WalletEpochMaterialWire::from_material(*wallet_material_);
            }
            auto data = pelu_types::cbor::cbor_to_vec(batch);
            if (!data) return fail(std::move(data.error()));
            // The round is written out here because round_ moves to 5 only further down, after the
            // last step that can fail.
            out.push_back(
                ProtocolMessage{5, own_auth_key_, std::nullopt, std::move(*data), std::nullopt});
        }
    }

    // A founder outside the contributor set stores an empty entry list and still goes on to round
    // 5.
    construction_state_ =
        ConstructionAwaitingFragments{std::move(step.context), std::move(entries)};
    round_ = 5;
    // The tracker must move along with round_, or it would refuse the fragment messages as
    // belonging to another round.
    dedup_.advance_round(round_);
    outgoing_ = std::move(out);
    state_ = FoundingState::Ready;
    return {};
}

// Takes any wallet announcement off the batches, hands the bare entries to the package assembly
// and prepares the genesis from the result. Contributors and other founders both pass through
// here, so that each live founder ends with its own prepared state.
Result<void> FoundingSession::process_construction_fragments(
    std::span<const ProtocolMessage> messages, crypto::RandomSource& rng) {
    auto* current = std::get_if<ConstructionAwaitingFragments>(&construction_state_);
    if (current == nullptr) {
        return refuse("construction_state", "wrong construction fragment typestate");
    }
    // Taken out and reset as in the delta step, so a failed attempt cannot be resumed with the
    // same entries.
    ConstructionAwaitingFragments step = std::move(*current);
    construction_state_ = ConstructionNotStarted{};

    // Erasing a key that is not in the set does nothing: with contributors A, B, C, founder A
    // waits for two batches and an outside founder D for three.
    std::set<AuthKey> expected(contributor_set_.begin(), contributor_set_.end());
    expected.erase(own_auth_key_);
    if (auto ok = validate_sender_set(expected, messages, round_); !ok) return ok;

    // The same wallet condition as in begin_construction without the founder's rank, as every
    // founder has to know whether an announcement is due.
    const bool wallet_expected = config_.wallet_enabled() && !config_.wallet_commitments();
    const auto& roster = config_.full_roster();
    const auto rank_zero =
        std::find_if(roster.begin(), roster.end(), [](const auto& m) { return m.rank == 0; });

    // Each batch as the share construction reads it: the same message with
    // the entries alone.
    std::vector<ProtocolMessage> rewritten;
    rewritten.reserve(messages.size());
    for (const auto& m : messages) {
        auto batch = read_construction_fragment_batch(m.data);
        if (!batch) return fail(std::move(batch.error()));
        if (batch->wallet_material) {
            if (!wallet_expected) {
                return refuse("wallet_material",
                              "founding fragment carried unexpected wallet material");
            }
            // The end test guards the dereference in a roster without a rank-zero member.
            if (rank_zero == roster.end() || m.sender != rank_zero->auth_key) {
                return refuse("wallet_material",
                              "only the rank-zero founder may announce wallet material");
            }
            // The rank-zero founder already holds its own material here, but its own batch is not
            // among the expected senders, so this does not stop it.
            if (wallet_material_) {
                return refuse("wallet_material", "founding fragment duplicated wallet material");
            }
            // Reading the batch checked only the CBOR; the lengths and the point are checked by
            // this conversion.
            auto material = std::move(*batch->wallet_material).into_material();
            if (!material) return fail(std::move(material.error()));
            wallet_material_ = std::move(*material);
        }
        reconfigure_group::ReconfigurePreparationFragmentBatch entries_only{
            std::move(batch->entries), std::nullopt};
        auto data = pelu_types::cbor::cbor_to_vec(entries_only);
        if (!data) return fail(std::move(data.error()));
        rewritten.push_back(
            ProtocolMessage{m.round, m.sender, m.recipient, std::move(*data), m.auth_tag});
    }
    // Tested after the loop because the announcement may sit in any of the batches. The rank-zero
    // founder passes with the material it made itself.
    if (wallet_expected && !wallet_material_) {
        return refuse("wallet_material",
                      "wallet-enabled founding is missing the rank-zero announcement");
    }

    // Own entries are passed separately from the peers' batches, since a founder does not receive
    // its own broadcast.
    auto fragments = reconfigure_group::assemble_forward_share_packages(
        own_auth_key_, step.context, step.own_entries, rewritten);
    if (!fragments) return fail(std::move(fragments.error()));
    if (!dkg_result_) return refuse("dkg_result", "completed DKG result is missing");
    auto proof = FoundingDkgProofV1::create(dkg_result_->transcript,
                                            dkg_result_->certeq_certificates, contributor_set_);
    if (!proof) return fail(std::move(proof.error()));
    auto prepared =
        prepare_founding(std::move(step.context), std::move(*proof), std::move(*fragments), rng);
    if (!prepared) return fail(std::move(prepared.error()));
    // Has to be filled before the attestation phase begins, as the message to sign is read from
    // it.
    prepared_.emplace(std::move(*prepared));
    construction_state_ = ConstructionDone{};
    return enter_attestation_phase();
}

// ---- the preparation ------------------------------------------------------------------

Result<PreparedFounding> FoundingSession::prepare_founding(
    ReconfigureGroupPreparationContext context, FoundingDkgProofV1 proof,
    AssembledFragments fragments, crypto::RandomSource& rng) {
    // This founder's share of the new group, with the wallet chain code for
    // the wallet founder. The code leaves the session here, used or not.
    std::optional<crypto::SecretArray<32>> wallet_chain_code = std::move(wallet_seed_);
    // Moving from an optional leaves it filled with a moved-from value, so it is emptied
    // explicitly.
    wallet_seed_.reset();
    auto pending = reconfigure_group::build_local_child_pending_key_share(
        context, context.child_participants, std::move(wallet_chain_code));
    if (!pending) return fail(std::move(pending.error()));
    // The share passes through its storage form and is loaded back, so a share that cannot be
    // loaded from there fails now and not after the founders have signed.
    auto key_share = std::move(*pending).into_storage_payload().load_key_share();
    if (!key_share) return fail(std::move(key_share.error()));

    // Starts from the configured commitments and lets announced ones take their place. The two
    // never compete, because material is drawn or accepted only when the configuration fixed none.
    std::optional<WalletCommitments> commitments = config_.wallet_commitments();
    if (wallet_material_) {
        auto announced = WalletCommitments::create(wallet_material_->wallet_cc_commitment(),
                                                   wallet_material_->wallet_seed_commitment());
        if (!announced) return fail(std::move(announced.error()));
        commitments = std::move(*announced);
    }

    // The manifest hashes the packages before the child's id exists: the
    // package hash leaves both state ids out, so a package built to a zero
    // id hashes as the one built to the child.
    const auto construction = context.package_construction;
    std::vector<ChildSharePackageEntry> entries;
    if (construction == PackageConstructionId::VeCapsuleSecp256k1V1) {
        // The second build below must use the same fragments and wallet material, or the hashes
        // committed here would not match the packages that are handed out.
        auto provisional = founding_packages(context, fragments, wallet_material_, StateId{});
        if (!provisional) return fail(std::move(provisional.error()));
        for (const auto& package : *provisional) {
            auto hash = package.package_hash();
            if (!hash) return fail(std::move(hash.error()));
            auto entry = ChildSharePackageEntry::create(package.target_identity_id(),
                                                        package.target_recovery_key_fingerprint(),
                                                        context.contributor_auth_keys, *hash);
            if (!entry) return fail(std::move(entry.error()));
            entries.push_back(std::move(*entry));
        }
    } else if (!fragments.empty()) {
        return refuse("forward_share_packages",
                      "none-all-live-v1 must not carry package fragments");
    }

    // The package hashes go in as entries, which is why they had to be known before this state and
    // its id exist.
    auto child = ChildPublicState::create(
        context.parent_state_id, context.threshold, context.chain_code, context.group_epoch,
        std::string(cs::wire_name(construction)), std::string(kFoundingProtocolFamily),
        {std::string(kFoundingDkgProofCapability)}, context.child_participants, {}, {},
        context.child_public_key_package, std::move(entries));
    if (!child) return fail(std::move(child.error()));
    // Live set and transcript hash come from the proof; validate_founding_dkg_binding compares
    // them with the configuration and the executed run further down.
    auto founding_context = FoundingContextV1::create(proof.transcript().participant_auth_keys(),
                                                      proof.transcript().certeq_transcript_hash());
    if (!founding_context) return fail(std::move(founding_context.error()));
    // Both additions are made before state_id() is called, so that the id is taken from the
    // finished state.
    ChildPublicState state = std::move(*child)
                                 .with_founding_context_field(std::move(*founding_context))
                                 .with_wallet_commitments(std::move(commitments));
    auto child_state_id = state.state_id();
    if (!child_state_id) return fail(std::move(child_state_id.error()));

    std::vector<ForwardSharePackage> packages;
    if (construction == PackageConstructionId::VeCapsuleSecp256k1V1) {
        // The real build, naming the child id that the provisional packages could not know yet.
        auto built = founding_packages(context, fragments, wallet_material_, *child_state_id);
        if (!built) return fail(std::move(built.error()));
        packages = std::move(*built);
        // Every package must be able to activate its member before anyone
        // attests a state that commits it.
        for (const auto& package : packages) {
            if (auto ok =
                    pelu_propagation::certified_edge::verify_forward_share_package_for_activation(
                        state, package, contributor_set_);
                !ok) {
                return fail(std::move(ok.error()));
            }
        }
    }

    // An all-live founding has no fragment round to carry an announcement. With a wallet enabled
    // and no configured commitments, a founder of rank 1 arrives here without any and is refused.
    if (config_.wallet_enabled() && !state.wallet_cc_commitment()) {
        return refuse("wallet_commitments",
                      "the local readiness profile requires wallet commitments before attestation");
    }

    // Made with no attestations, it supplies the message to sign and the statement hash for round
    // 6. finalize builds the certificate again with the signatures.
    auto certificate = SuccessorCertificate::create_founding(state, proof, {});
    if (!certificate) return fail(std::move(certificate.error()));

    if (!dkg_result_) return refuse("dkg_result", "completed DKG result is missing");
    // Taken for good: whatever happens below, the recovery data and the key
    // generation's share go with it.
    InternalDkgResult dkg = std::move(*dkg_result_);
    dkg_result_.reset();
    // The state was assembled from the context and the proof, so it is held against the key
    // generation result before anything is sealed or filed.
    if (auto ok = validate_founding_dkg_binding(state, config_.founding_live_set(), dkg); !ok) {
        return fail(std::move(ok.error()));
    }
    auto recovery_payload =
        FoundingRecoveryPayload::seal(dkg.recovery_data.view(), recovery_key_, journal_key_, rng);
    if (!recovery_payload) return fail(std::move(recovery_payload.error()));
    auto metadata = pelu_types::cbor::cbor_to_vec(*certificate);
    if (!metadata) return fail(std::move(metadata.error()));

    // Payload bytes and packages are copied into the record, since the returned PreparedFounding
    // carries them as well.
    FoundingPreparedJournalRecord record{crypto::SecretBytes(recovery_payload->bytes()), packages,
                                         std::move(*metadata), child_state_id->bytes()};
    if (!founding_journal_) return refuse("founding_journal", "journal store is missing");
    // The durable step, and the last one that can fail: every check that could refuse the genesis
    // has already passed. provide_attestation_signature accepts no signature until the journal
    // reads Prepared under this key.
    if (auto ok = founding_journal_->prepare(journal_key_, std::move(record)); !ok) {
        return fail(std::move(ok.error()));
    }
    return PreparedFounding{
        std::move(*key_share),        std::move(state),       std::move(proof), std::move(packages),
        std::move(*recovery_payload), std::move(*certificate)};
}

}  // namespace pelu_sessions::sessions::founding
