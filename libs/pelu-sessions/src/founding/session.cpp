/*
 * Checks a founding setup and takes one live founder through ChillDKG rounds 1 to 3.
 * FoundingConfig::create sorts and checks the roster, and FoundingSession::create starts round 1
 * from the result. After that the caller alternates generate_messages, which needs Ready, with
 * process_messages, which needs WaitingForMessages; a successful round 1 or 2 swaps dkg_state_ for
 * the next round's state and returns to Ready. Round 3 puts the share in dkg_result_ and rests at
 * AwaitingConstruction. A journal keyed by ceremony and founder bars reuse of a ceremony id and
 * guards the release of the attestation.
 */
#include "pelu_sessions/sessions/founding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/sha256.hpp"
#include "founding/internal.hpp"
#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/toolkit/party_set.hpp"
#include "pelu_types/cbor.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::founding {

namespace chilldkg = pelu_dkg::chilldkg;
using party_set::PartySet;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;
using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::MembershipKind;
using pelu_types::types::keyshare::PartyRank;
using pelu_types::types::share_rank::ShareRank;

using internal::fail;
using internal::invalid_state;
using internal::refuse;

namespace {

// Needs ascending input, since a binary search over unsorted keys can miss one that is there. The
// live set qualifies because FoundingConfig::create sorts it before storing it.
bool contains_sorted(std::span<const AuthKey> sorted, const AuthKey& key) {
    return std::binary_search(sorted.begin(), sorted.end(), key);
}

std::vector<ProtocolMessage> to_vector(std::span<const ProtocolMessage> messages) {
    return {messages.begin(), messages.end()};
}

}  // namespace

// ---- phases and their session ids ----------------------------------------------------

std::string_view phase_name(FoundingPhase phase) noexcept {
    switch (phase) {
        case FoundingPhase::Dkg:
            return "founding/dkg";
        case FoundingPhase::Construction:
            return "founding/construction";
        case FoundingPhase::Attest:
            return "founding/attest";
    }
    return "founding/unknown";
}

// Hashes the label, the ceremony id, the length of the phase name as two big-endian bytes, and the
// name. For the Dkg phase the name has 12 characters, so the length bytes are 00 0C. The name
// keeps the ids of two phases in one ceremony apart.
crypto::ByteArray<32> founding_phase_nonce(const crypto::ByteArray<32>& ceremony_id,
                                           FoundingPhase phase) {
    const std::string_view name = phase_name(phase);
    crypto::Bytes m;
    m.reserve(kPhaseNonceLabel.size() + ceremony_id.size() + 2 + name.size());
    crypto::append(m, crypto::view(kPhaseNonceLabel));
    crypto::append(m, ceremony_id);
    crypto::append_u16_be(m, static_cast<std::uint16_t>(name.size()));
    crypto::append(m, crypto::view(name));
    return crypto::sha256(m);
}

// Ties the id to both the ceremony and the contributions: derive_full_nonce turns the
// contributions into one value, which is hashed last. The order of the updates is part of the
// result, so founders must keep to it to reach the same id.
crypto::ByteArray<32> founding_dkg_full_nonce(const crypto::ByteArray<32>& ceremony_id,
                                              const NonceContributions& contributions) {
    const auto session_nonce =
        derive_full_nonce(protocol_byte::kFounding, std::nullopt, contributions);
    crypto::Sha256 h;
    h.update(crypto::view(kDkgFullNonceLabel));
    h.update(ceremony_id);
    h.update(crypto::view(phase_name(FoundingPhase::Dkg)));
    h.update(session_nonce);
    return h.finalize();
}

// ---- configuration ---------------------------------------------------------------------

Result<std::vector<RankedKey>> lookup_live_members(std::span<const FoundingRosterMember> roster,
                                                   std::span<const AuthKey> live_set,
                                                   std::string_view missing_message) {
    std::vector<RankedKey> out;
    out.reserve(live_set.size());
    for (const auto& key : live_set) {
        const auto it = std::lower_bound(
            roster.begin(), roster.end(), key,
            [](const FoundingRosterMember& m, const AuthKey& k) { return m.auth_key < k; });
        // lower_bound yields the first key not less than the wanted one, which may belong to
        // another member. With roster keys 10 and 30, a search for 20 lands on 30, so equality is
        // tested as well as the end.
        if (it == roster.end() || it->auth_key != key) {
            return refuse("founding_live_set", missing_message);
        }
        out.emplace_back(key, it->rank);
    }
    return out;
}

// Converts the ranked keys to Birkhoff parameters and tests them at this threshold. A failed
// conversion passes on its own error; a composable topology is a security violation whose text
// begins with context, which tells the two callers apart.
Result<void> validate_non_composable_topology(std::string_view context,
                                              std::span<const RankedKey> entries,
                                              std::uint16_t threshold) {
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(entries);
    if (!params) return fail(std::move(params.error()));
    if (!pelu_math::birkhoff::is_non_composable(*params, threshold)) {
        return fail(CryptoError::Security{SecurityViolation::MaliciousParty,
                                          std::string(context) + " admits stale-share composition",
                                          std::nullopt, std::nullopt});
    }
    return {};
}

// Accepts the lists in any order and sorts them, since the duplicate checks, the binary searches
// and the session's index mapping rely on sorted keys. Later checks lean on earlier ones, so their
// order matters. The configuration is filled in after the last check, so a refused call yields no
// partial result.
Result<FoundingConfig> FoundingConfig::create(std::vector<FoundingRosterMember> full_roster,
                                              std::vector<AuthKey> founding_live_set,
                                              std::uint16_t threshold,
                                              PackageConstructionId package_construction_id,
                                              std::optional<WalletCommitments> wallet_commitments,
                                              bool wallet_enabled) {
    // Equal keys are refused right after, so their order does not matter.
    std::sort(full_roster.begin(), full_roster.end(),
              [](const auto& a, const auto& b) { return a.auth_key < b.auth_key; });
    std::sort(founding_live_set.begin(), founding_live_set.end());

    const auto same_key = [](const auto& a, const auto& b) { return a.auth_key == b.auth_key; };
    // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate: A,
    // B, A becomes A, A, B.
    if (std::adjacent_find(full_roster.begin(), full_roster.end(), same_key) != full_roster.end()) {
        return refuse("full_roster", "full founding roster contains a duplicate auth key");
    }
    if (std::adjacent_find(founding_live_set.begin(), founding_live_set.end()) !=
        founding_live_set.end()) {
        return refuse("founding_live_set", "founding live set must be strictly sorted and unique");
    }

    std::vector<RankedKey> roster_entries;
    std::vector<AuthKey> roster_keys;
    for (const auto& m : full_roster) {
        roster_entries.emplace_back(m.auth_key, m.rank);
        roster_keys.push_back(m.auth_key);
    }
    if (auto set = PartySet::validate_and_build(roster_entries, threshold); !set) {
        return fail(std::move(set.error()));
    }
    for (const auto& key : founding_live_set) {
        if (!contains_sorted(roster_keys, key)) {
            return refuse("founding_live_set",
                          "founding live set is not a subset of the full roster");
        }
    }
    // The subset check above leaves this lookup's failure unreachable; it
    // stays as the lookup's own guard.
    auto live_entries =
        lookup_live_members(full_roster, founding_live_set, "live member is absent from roster");
    if (!live_entries) return fail(std::move(live_entries.error()));
    // The live founders must also stand as a party set of their own under the same threshold,
    // because the key generation runs among them alone, without the dormant members.
    if (auto set = PartySet::validate_and_build(*live_entries, threshold); !set) {
        return fail(std::move(set.error()));
    }
    if (auto ok = validate_non_composable_topology("full_roster", roster_entries, threshold); !ok) {
        return fail(std::move(ok.error()));
    }
    if (auto ok = validate_non_composable_topology("founding_live_set", *live_entries, threshold);
        !ok) {
        return fail(std::move(ok.error()));
    }

    const auto has_data = [](const FoundingRosterMember& m) {
        return m.recovery_public_data.has_value();
    };
    // Each construction has its own rule for recovery data. none-all-live-v1 takes no bundle and
    // no dormant member, so a roster of 3 with 2 live is refused. ve-capsule wants a bundle from
    // each roster member, dormant ones included. Split-partial ends here, so the code below meets
    // just the other two.
    switch (package_construction_id) {
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return refuse("package_construction_id",
                          "split-partial founding is deferred and refused by the v1 session");
        case PackageConstructionId::NoneAllLiveV1:
            // The live set is a subset without repeats: equal sizes mean equal sets.
            if (founding_live_set.size() != full_roster.size()) {
                return refuse("founding_live_set",
                              "none-all-live-v1 requires exactly zero dormant members");
            }
            if (std::any_of(full_roster.begin(), full_roster.end(), has_data)) {
                return refuse("recovery_public_data",
                              "none-all-live-v1 derives self-held markers and accepts no recovery "
                              "bundle");
            }
            break;
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            if (!std::all_of(full_roster.begin(), full_roster.end(), has_data)) {
                return refuse("recovery_public_data",
                              "ve-capsule founding requires a recovery capability bundle for every "
                              "participant");
            }
            break;
    }

    // Each member as the new child participant it will become; only checked.
    const std::string key_type(
        pelu_types::types::certified_state::required_recovery_key_type(package_construction_id));
    for (const auto& m : full_roster) {
        // With none-all-live-v1 the member's own auth key bytes serve as the recovery key. The
        // other branch dereferences the optional, which relies on the ve-capsule case above having
        // refused a roster with a bundle missing.
        crypto::Bytes recovery_key = package_construction_id == PackageConstructionId::NoneAllLiveV1
                                         ? crypto::Bytes(m.auth_key.begin(), m.auth_key.end())
                                         : *m.recovery_public_data;
        auto participant =
            ChildParticipant::create(m.auth_key, key_type, std::move(recovery_key), m.rank,
                                     MembershipKind::New, crypto::ByteArray<32>{});
        if (!participant) return fail(std::move(participant.error()));
    }

    if (wallet_commitments && !wallet_enabled) {
        return refuse("wallet_commitments",
                      "wallet commitments require the wallet-enabled founding profile");
    }
    if (wallet_enabled) {
        if (package_construction_id != PackageConstructionId::VeCapsuleSecp256k1V1) {
            return refuse("package_construction_id",
                          "wallet-enabled founding requires sealed ve-capsule packages");
        }
        const auto rank_zero = [](const FoundingRosterMember& m) { return m.rank == 0; };
        // The count also guarantees that the find_if below hits, so founder needs no end test.
        // Ranks 0, 1, 1 pass; 0, 0, 1 fail with two candidates, and 1, 1, 2 with none.
        if (std::count_if(full_roster.begin(), full_roster.end(), rank_zero) != 1) {
            return refuse("full_roster",
                          "wallet-enabled founding requires exactly one rank-zero member");
        }
        const auto founder = std::find_if(full_roster.begin(), full_roster.end(), rank_zero);
        if (!contains_sorted(founding_live_set, founder->auth_key)) {
            return refuse("founding_live_set", "the rank-zero wallet founder must be live");
        }
    }

    FoundingConfig config;
    config.full_roster_ = std::move(full_roster);
    config.founding_live_set_ = std::move(founding_live_set);
    config.wallet_commitments_ = std::move(wallet_commitments);
    config.threshold_ = threshold;
    config.wallet_enabled_ = wallet_enabled;
    config.package_construction_id_ = package_construction_id;
    return config;
}

// ---- the session ---------------------------------------------------------------------

std::string_view debug_string(FoundingState state) noexcept {
    switch (state) {
        case FoundingState::Ready:
            return "Ready";
        case FoundingState::WaitingForMessages:
            return "WaitingForMessages";
        case FoundingState::AwaitingConstruction:
            return "AwaitingConstruction";
        case FoundingState::AwaitingAttestationSignature:
            return "AwaitingAttestationSignature";
        case FoundingState::Complete:
            return "Complete";
        case FoundingState::Failed:
            return "Failed";
    }
    return "Unknown";
}

FoundingSession::FoundingSession(FoundingConfig config,
                                 sessions::auth::MessageAuthenticator authenticator,
                                 const crypto::ByteArray<32>& ceremony_id,
                                 const AuthKey& own_auth_key,
                                 FoundingRecoveryEncryptionKey recovery_key,
                                 std::unique_ptr<FoundingJournalStore> journal)
    : config_(std::move(config)),
      ceremony_id_(ceremony_id),
      authenticator_(std::move(authenticator)),
      recovery_key_(std::move(recovery_key)),
      founding_journal_(std::move(journal)),
      own_auth_key_(own_auth_key),
      journal_key_(ceremony_id, own_auth_key) {}

FoundingSession::~FoundingSession() = default;

// Checks the inputs and the journal, picks the contributor set, then runs ChillDKG round 1 and
// builds the authenticator. The journal is read here but not written, so a refused call leaves no
// record behind.
Result<FoundingSession> FoundingSession::create(
    const AuthKey& own_auth_key, FoundingConfig config,
    std::unique_ptr<pelu_dkg::host_key::HostKeyOps> host_key,
    const crypto::ByteArray<32>& ceremony_id, FoundingRecoveryEncryptionKey recovery_key,
    std::unique_ptr<FoundingJournalStore> journal, crypto::RandomSource& rng) {
    const auto& live = config.founding_live_set();
    if (!contains_sorted(live, own_auth_key)) {
        return refuse("own_auth_key", "only an explicit live founder can run FoundingSession");
    }
    if (!journal) return refuse("founding_journal", "journal store is missing");
    if (!host_key) return refuse("host_key", "host key is missing");

    // A ceremony id is spent for this founder by any record, aborted ones too.
    const FoundingJournalKey journal_key(ceremony_id, own_auth_key);
    auto existing = journal->state(journal_key);
    if (!existing) return fail(std::move(existing.error()));
    if (existing->has_value()) {
        return refuse("ceremony_id", "founding ceremony id was already used by this participant");
    }

    const std::uint16_t threshold = config.threshold();
    auto live_entries = lookup_live_members(config.full_roster(), live, "live member missing");
    if (!live_entries) return fail(std::move(live_entries.error()));
    auto live_party = PartySet::validate_and_build(*live_entries, threshold);
    if (!live_party) return fail(std::move(live_party.error()));
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(*live_entries);
    if (!params) return fail(std::move(params.error()));
    // The contributors are the first accepted signer set. Its indexes count along live_entries,
    // which has the order of live, so a first set of {0, 2} selects live[0] and live[2]. Neither
    // the own key nor rng enters the choice, just the ranked live set and the threshold.
    const auto accepted = pelu_math::birkhoff::accepted_signer_sets(*params, threshold);
    if (accepted.empty()) {
        return refuse("founding_live_set", "live topology has no admissible threshold subset");
    }
    std::vector<AuthKey> contributor_set;
    for (const std::size_t i : accepted.front()) contributor_set.push_back(live[i]);

    // The lookup result is dereferenced untested, which relies on the check at the top that
    // own_auth_key is in the live set.
    const std::uint8_t own_rank = live_party->member_by_auth_key(own_auth_key)->rank();

    // The rank-zero founder can be live and still fall outside the chosen signer set; without
    // commitments in the configuration that ends the session here. With commitments supplied, the
    // founder need not contribute and the test is skipped.
    if (config.wallet_enabled() && !config.wallet_commitments()) {
        // The configuration holds exactly one rank-zero member when the wallet is on.
        const auto& roster = config.full_roster();
        const auto founder =
            std::find_if(roster.begin(), roster.end(), [](const auto& m) { return m.rank == 0; });
        if (founder == roster.end() || std::find(contributor_set.begin(), contributor_set.end(),
                                                 founder->auth_key) == contributor_set.end()) {
            return refuse("contributor_set",
                          "wallet-enabled founding requires the rank-zero founder to contribute");
        }
    }

    // A rank map is passed on only if some live rank is non-zero: ranks 0, 0, 1 send all three
    // entries, while 0, 0, 0 send no map. process_dkg_round3 has the matching fallback to zero
    // ranks.
    std::optional<chilldkg::PartyRanks> rank_map;
    if (std::any_of(live_entries->begin(), live_entries->end(),
                    [](const auto& e) { return e.second != 0; })) {
        rank_map.emplace(live_entries->begin(), live_entries->end());
    }

    auto round1 = chilldkg::chilldkg_round1(own_auth_key, live, threshold, std::move(host_key),
                                            own_rank, rank_map, rng);
    if (!round1) return fail(std::move(round1.error()));

    // Round 1 runs under the plain phase nonce, because the contributions that shape the full
    // nonce are not known until that round ends. process_dkg_round1 then replaces this id.
    auto authenticator = sessions::auth::MessageAuthenticator::new_mandatory_from_bytes(
        protocol_byte::kFounding, founding_phase_nonce(ceremony_id, FoundingPhase::Dkg), live);
    if (!authenticator) return fail(std::move(authenticator.error()));

    // live was obtained from config, so its uses have to come before config is moved away here.
    FoundingSession session(std::move(config), std::move(*authenticator), ceremony_id, own_auth_key,
                            std::move(recovery_key), std::move(journal));
    session.dkg_state_ = DkgRound1{std::move(round1->first)};
    session.outgoing_ = std::move(round1->second);
    session.contributor_set_ = std::move(contributor_set);
    return session;
}

// Hands over the pending batch once, leaving outgoing_ empty, and then waits for replies. In the
// attest phase the journal step comes first; if it fails, the call returns with state_ still Ready
// and the batch still held back.
Result<std::vector<ProtocolMessage>> FoundingSession::generate_messages() {
    if (state_ != FoundingState::Ready) return fail(invalid_state("Ready", state_));
    if (phase_ == FoundingPhase::Attest) {
        if (auto ok = release_attestation(); !ok) return fail(std::move(ok.error()));
    }
    state_ = FoundingState::WaitingForMessages;
    return std::exchange(outgoing_, {});
}

// The attestation leaves only behind a PREPARED record, which it moves to
// attested on its way out: once attested, a restarted founder cannot file the
// same ceremony again and sign a second genesis.
Result<void> FoundingSession::release_attestation() {
    if (!founding_journal_) return refuse("founding_journal", "journal store is missing");
    auto current = founding_journal_->state(journal_key_);
    if (!current) return fail(std::move(current.error()));
    // The record is read afresh from the store. It is an optional state, and an absent one
    // compares unequal to Prepared, so a ceremony that was never filed is refused just like one
    // already attested.
    if (*current != FoundingJournalState::Prepared) {
        return refuse("founding_journal", "attestation cannot release before PREPARED");
    }
    if (outgoing_.empty() || journal_attested_) return {};
    if (!prepared_) return refuse("prepared", "prepared founding state is missing");
    auto child_state_id = prepared_->child_public_state.state_id();
    if (!child_state_id) return fail(std::move(child_state_id.error()));
    auto metadata = pelu_types::cbor::cbor_to_vec(prepared_->certificate);
    if (!metadata) return fail(std::move(metadata.error()));
    // The artifacts are checked before the record is marked, so a failure up to this point leaves
    // it PREPARED. The certificate is encoded as CBOR to serve as the metadata argument.
    if (auto ok = validate_founding_journal_artifacts(child_state_id->bytes(),
                                                      prepared_->recovery_payload.bytes(),
                                                      *metadata, prepared_->forward_share_packages);
        !ok) {
        return ok;
    }
    // The mark is written before the batch is handed out. If the process stops between the two,
    // the record says attested although nothing was sent, and this founder cannot release for that
    // ceremony again.
    if (auto ok = founding_journal_->mark_attested(journal_key_); !ok) return ok;
    journal_attested_ = true;
    return {};
}

// Takes one whole round per call. A call in the wrong state is refused and changes nothing,
// whereas an error from the inner call is final: Failed passes neither this guard nor the one in
// generate_messages, so a corrected batch cannot be tried.
Result<void> FoundingSession::process_messages(std::span<const ProtocolMessage> messages,
                                               crypto::RandomSource& rng) {
    if (state_ != FoundingState::WaitingForMessages) {
        return fail(invalid_state("WaitingForMessages", state_));
    }
    auto result = process_messages_inner(messages, rng);
    if (!result) {
        // Failed for good: the round secrets go now, and with them every
        // secret the session no longer has a use for.
        state_ = FoundingState::Failed;
        dkg_state_ = std::monostate{};
        construction_state_ = ConstructionNotStarted{};
        dkg_result_.reset();
        wallet_seed_.reset();
        prepared_.reset();  // holds this founder's share of a group it will never attest
        outgoing_.clear();
    }
    return result;
}

// Opens round 4 with the given batch without looking at the current round or state, so the caller
// must have reached that point. The dedup tracker is replaced, which drops what earlier rounds
// recorded.
void FoundingSession::advance_ready(std::vector<ProtocolMessage> messages) {
    round_ = 4;
    dedup_ = dedup::DedupTracker(4);
    outgoing_ = std::move(messages);
    state_ = FoundingState::Ready;
}

bool FoundingSession::is_contributor() const noexcept {
    return std::find(contributor_set_.begin(), contributor_set_.end(), own_auth_key_) !=
           contributor_set_.end();
}

// The senders a DKG round waits for. A founder does not receive its own messages, so among A, B
// and C, founder B expects A and C.
std::set<AuthKey> FoundingSession::other_live_founders() const {
    std::set<AuthKey> out(config_.founding_live_set().begin(), config_.founding_live_set().end());
    out.erase(own_auth_key_);
    return out;
}

// The order matters: the round is compared first, then the message is authenticated, and the dedup
// tracker comes after that, so a message that fails verification never reaches the tracker under
// another founder's name. Addressing is tested last, once the sender is established and can be
// named in a violation.
Result<void> FoundingSession::check_message(const ProtocolMessage& m) {
    if (m.round != round_) {
        return fail(CryptoError::validation(
            "round", "founding message round does not match the session round", std::nullopt,
            std::to_string(round_), std::to_string(m.round)));
    }
    if (auto ok = authenticator_.verify(m); !ok) return ok;
    if (auto ok = dedup_.check(m.sender, m.recipient, round_); !ok) return ok;
    // Rounds 2 and 4 carry messages for one recipient, the others broadcasts. In round 4 a founder
    // outside the contributor set lets the recipient field pass unexamined.
    switch (round_) {
        case 2:
            return enforce_directed_to_self(m, own_auth_key_, Operation::Keygen, round_);
        case 4:
            // Only contributors deal deltas, so only they receive any.
            if (is_contributor()) {
                return enforce_directed_to_self(m, own_auth_key_, Operation::ReconfigureGroup,
                                                round_);
            }
            return {};
        default:
            if (m.recipient) {
                return fail(CryptoError::Security{
                    SecurityViolation::MaliciousParty,
                    std::string(pelu_types::error::name(Operation::Keygen)) + " round " +
                        std::to_string(round_) + " expects broadcast messages only",
                    detail::prefix(m.sender), round_});
            }
            return {};
    }
}

// Checks the batch and hands it to the current round's handler. An empty batch passes the loop, so
// absent senders have to be caught later, as the DKG handlers do with validate_sender_set.
Result<void> FoundingSession::process_messages_inner(std::span<const ProtocolMessage> messages,
                                                     crypto::RandomSource& rng) {
    // Every message passes its checks before any round work starts; the
    // first refusal ends processing.
    for (const auto& m : messages) {
        if (auto ok = check_message(m); !ok) return ok;
    }
    switch (round_) {
        case 1:
            return process_dkg_round1(messages);
        case 2:
            return process_dkg_round2(messages);
        case 3:
            return process_dkg_round3(messages);
        case 4:
            return process_construction_deltas(messages, rng);
        case 5:
            return process_construction_fragments(messages, rng);
        default:
            return process_attestations(messages);
    }
}

Result<void> FoundingSession::process_dkg_round1(std::span<const ProtocolMessage> messages) {
    auto* current = std::get_if<DkgRound1>(&dkg_state_);
    if (current == nullptr) return refuse("dkg_state", "wrong DKG round-1 typestate");
    if (auto ok = validate_sender_set(other_live_founders(), messages, round_); !ok) return ok;

    // The state must be moved out before the variant is reset, since the reset destroys what
    // current points to. From here on a failure leaves no round-1 state behind, so it cannot be
    // run a second time.
    auto state = std::move(current->state);
    dkg_state_ = std::monostate{};
    auto next = chilldkg::chilldkg_round2(std::move(state), to_vector(messages));
    if (!next) return fail(std::move(next.error()));

    // Rounds 2 and 3 are authenticated under a nonce every founder's
    // contribution shapes, so no founder alone fixes what the tags cover.
    NonceContributions contributions;
    for (const auto& [key, contribution] : next->first.nonce_contributions()) {
        contributions.emplace(key, NonceContribution(contribution));
    }
    // This has to wait for chilldkg_round2, whose state supplies the contributions, and must be
    // done before the next batch arrives, because check_message verifies with this authenticator.
    authenticator_.set_session_id(founding_dkg_full_nonce(ceremony_id_, contributions));

    dkg_state_ = DkgRound2{std::move(next->first)};
    // round_ and the tracker move together, since check_message passes round_ to the tracker with
    // each message.
    round_ = 2;
    dedup_.advance_round(round_);
    outgoing_ = std::move(next->second);
    state_ = FoundingState::Ready;
    return {};
}

// Follows the pattern of round 1, but on messages that check_message has found addressed to this
// founder. The session id set after round 1 stays in force.
Result<void> FoundingSession::process_dkg_round2(std::span<const ProtocolMessage> messages) {
    auto* current = std::get_if<DkgRound2>(&dkg_state_);
    if (current == nullptr) return refuse("dkg_state", "wrong DKG round-2 typestate");
    if (auto ok = validate_sender_set(other_live_founders(), messages, round_); !ok) return ok;

    auto state = std::move(current->state);
    dkg_state_ = std::monostate{};
    auto next = chilldkg::chilldkg_round3(std::move(state), to_vector(messages));
    if (!next) return fail(std::move(next.error()));

    dkg_state_ = DkgRound3{std::make_unique<chilldkg::ChillDkgRound3State>(std::move(next->first))};
    round_ = 3;
    dedup_.advance_round(round_);
    outgoing_ = std::move(next->second);
    state_ = FoundingState::Ready;
    return {};
}

// Consumes the round-3 state, builds this founder's key share with explicit ranks and checks the
// evidence against the output. dkg_result_ is written after the last check, so an error on the way
// stores nothing.
Result<void> FoundingSession::process_dkg_round3(std::span<const ProtocolMessage> messages) {
    auto* current = std::get_if<DkgRound3>(&dkg_state_);
    if (current == nullptr || !current->state) {
        return refuse("dkg_state", "wrong DKG round-3 typestate");
    }
    if (auto ok = validate_sender_set(other_live_founders(), messages, round_); !ok) return ok;

    auto state = std::move(current->state);
    dkg_state_ = std::monostate{};
    auto output = chilldkg::chilldkg_finalize(std::move(*state), to_vector(messages));
    if (!output) return fail(std::move(output.error()));

    // The share's topology: the ranks the key generation ran with, or a
    // flat roster of the live founders.
    const auto& live = config_.founding_live_set();
    std::vector<PartyRank> party_ranks;
    // FoundingSession::create passes no rank map when all live ranks are zero. The fallback then
    // gives three live founders three entries of rank 0, so the share gets an explicit topology
    // either way.
    if (output->rank_map) {
        for (const auto& [key, rank] : *output->rank_map)
            party_ranks.push_back({key, ShareRank(rank)});
    } else {
        for (const auto& key : live) party_ranks.push_back({key, ShareRank(0)});
    }
    auto share = protocol::frost::FrostAdapter::key_package_to_key_share_with_topology(
        output->key_package, output->public_key_package, own_auth_key_, live, output->chain_code,
        party_ranks);
    if (!share) return fail(std::move(share.error()));
    if (!output->founding_evidence) {
        return refuse("founding_evidence", "fresh ChillDKG omitted founding evidence");
    }
    auto& evidence = *output->founding_evidence;
    // The result keeps both the transcript and the derived chain code, so the two must agree
    // before they are stored side by side.
    if (evidence.transcript.chain_code() != output->chain_code) {
        return refuse("chain_code", "DKG recovery transcript and derived chain code disagree");
    }

    dkg_result_.emplace(InternalDkgResult{std::move(*share), std::move(evidence.transcript),
                                          std::move(evidence.certeq_certificates),
                                          output->chain_code, std::move(output->recovery_blob)});
    dkg_state_ = DkgComplete{};
    outgoing_.clear();
    // This state passes neither the guard of generate_messages nor that of process_messages, so
    // the message exchange pauses here. round_ stays at 3 until advance_ready sets it to 4.
    state_ = FoundingState::AwaitingConstruction;
    return {};
}

}  // namespace pelu_sessions::sessions::founding
