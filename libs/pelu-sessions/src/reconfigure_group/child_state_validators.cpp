/*
 * Decides whether a proposed child roster may succeed a parent group, and later whether a share
 * package fits the manifest entry committed for it. The authorization check compares the roster
 * with the parent keys, ranks, recovery fingerprints and contributors, and yields the retired and
 * tombstoned identity lists in the form the state-shape check takes. Separate checks recompute the
 * enrollment bindings of new members and compare packages with entries. Data passes between the
 * steps through arguments and results alone, and each check returns an error at the first rule
 * that fails.
 */
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pelu_math/birkhoff.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "reconfigure_group/errors.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

using internal::debug_key_set;
using internal::invalid;
namespace cs = pelu_types::types::certified_state;
using pelu_propagation::certified_edge::debug_auth_keys;
using pelu_propagation::certified_edge::debug_bytes;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using ShareRank = pelu_types::types::share_rank::ShareRank;

// This tag is an input to the substitution binding hash, so changing a single character makes
// bindings computed earlier stop matching.
constexpr std::string_view kSubstitutionBindingTag =
    "pelu/reconfigure-group/substitution-binding/v2";

// The rank of the first roster entry with this key.
std::optional<std::uint8_t> parent_rank(std::span<const RankedKey> roster, const AuthKey& key) {
    const auto it = std::find_if(roster.begin(), roster.end(),
                                 [&](const RankedKey& entry) { return entry.first == key; });
    if (it == roster.end()) return std::nullopt;
    return it->second;
}

bool is_new(const ChildParticipant& p) {
    return p.membership_kind() == cs::MembershipKind::New;
}

}  // namespace

// Runs the roster rules in dependency order: topology first, then membership, ranks, recovery keys
// and the contributor wall, and last the derived lists. The later steps rely on parent_keys being
// sorted and free of repeats and on preserved being complete, so they can't be moved ahead of the
// loops that build these.
Result<AuthorizationSetOutcome> validate_preparation_child_participants_for_authorization_set(
    std::span<const RankedKey> ranked_parent_roster, std::uint16_t threshold,
    std::uint32_t group_epoch, bool share_carries_party_ranks, const AuthKey& own_auth_key,
    std::span<const AuthKey> threshold_contributors,
    std::span<const ChildParticipant> child_participants,
    const ParentRecoveryKeyFingerprintMap& recovery_key_fingerprints,
    std::span<const LogicalIdentityId> parent_tombstones,
    const std::optional<SubstitutionPairing>& substitution) {
    const std::string own = hex_prefix(own_auth_key);
    // Epoch 1 is the lowest one accepted; a share still at epoch 0 has not been refreshed and
    // stops here before the roster is looked at.
    if (group_epoch == 0) {
        return invalid("refreshed_key_share",
                       "reconfiguration preparation requires a refreshed parent share at epoch > 0",
                       own, "group_epoch > 0", "0");
    }
    // A share without ranks was made for a flat group; it cannot vouch for a
    // hierarchy it never held.
    if (!share_carries_party_ranks &&
        std::any_of(child_participants.begin(), child_participants.end(),
                    [](const ChildParticipant& p) { return p.rank() != 0; })) {
        return invalid("party_ranks",
                       "hierarchical child topology requires a rank-bearing parent share", own,
                       "parent share carries party ranks", "no rank map");
    }

    // Each participant's auth key and rank become one Birkhoff parameter, and the two topology
    // tests below judge the roster as a whole from this list. A key that can't be converted ends
    // the check with the converter's error.
    std::vector<pelu_math::birkhoff::BirkhoffParameter> parameters;
    parameters.reserve(child_participants.size());
    for (const auto& p : child_participants) {
        auto parameter =
            protocol::birkhoff::to_birkhoff_parameter_from_auth_key(p.auth_key(), p.rank());
        if (!parameter) return std::unexpected(std::move(parameter.error()));
        parameters.push_back(*parameter);
    }
    // The threshold is the refreshed group's value, so a child roster that shrinks or shifts ranks
    // too far fails here: two participants can't form a signer set for a threshold of three.
    if (pelu_math::birkhoff::accepted_signer_sets(parameters, threshold).empty()) {
        return invalid("child_participants", "child topology has no Birkhoff-admissible signer set",
                       std::nullopt, "at least one accepted signer set", "none");
    }
    // Being able to sign is not enough. The topology must also keep shares from being combined in
    // a way the threshold doesn't intend, which is a property of the ranks and keys together and
    // not of one member.
    if (!pelu_math::birkhoff::is_non_composable(parameters, threshold)) {
        return invalid("child_participants", "child topology admits stale-share composition",
                       std::nullopt, "non-composable topology", "composable");
    }

    // Only repeats matter here; the order the roster comes in is not checked.
    std::vector<AuthKey> parent_keys;
    parent_keys.reserve(ranked_parent_roster.size());
    for (const auto& [key, rank] : ranked_parent_roster) parent_keys.push_back(key);
    // Sorting a copy serves two later uses: adjacent_find sees repeats only when equal keys are
    // neighbours, and the binary_search in in_parent needs ordered input. Keys B, A, B become A,
    // B, B and are refused, while B, A passes.
    std::sort(parent_keys.begin(), parent_keys.end());
    if (std::adjacent_find(parent_keys.begin(), parent_keys.end()) != parent_keys.end()) {
        return invalid("parent_auth_keys", "parent_auth_keys must be strictly sorted and unique",
                       std::nullopt, "strictly sorted unique auth keys", "duplicate or unsorted");
    }
    auto in_parent = [&](const AuthKey& key) {
        return std::binary_search(parent_keys.begin(), parent_keys.end(), key);
    };
    // The contributors must be parent members before the wall check compares them with the
    // preserved set, since a key from outside would otherwise look like a contributor that was
    // dropped.
    for (const auto& contributor : threshold_contributors) {
        if (!in_parent(contributor)) {
            return invalid(
                "parent_auth_keys", "refreshed contributor is not present in the parent roster",
                hex_prefix(contributor), "parent roster member", "non-member contributor");
        }
    }

    // The membership label of each participant is tested against the parent roster in both
    // directions: a new key must be absent from it and a preserved key present. What ends up in
    // preserved is thus a subset of parent_keys, which the rank lookup and the retirement loop
    // below depend on.
    std::set<AuthKey> preserved;
    for (const auto& p : child_participants) {
        if (is_new(p)) {
            if (in_parent(p.auth_key())) {
                return invalid("child_participants",
                               "new child identity is already present in the parent roster",
                               hex_prefix(p.auth_key()), "non-parent auth key",
                               "parent auth key marked new");
            }
        } else {
            if (!in_parent(p.auth_key())) {
                return invalid("child_participants",
                               "preserved child identity is not present in the parent roster",
                               hex_prefix(p.auth_key()), "parent roster member",
                               "non-parent preserved identity");
            }
            preserved.insert(p.auth_key());
        }
    }
    // A preserved member keeps the rank it held in the parent. If the parent lists a key at rank 0
    // and the child lists it at rank 1, the error reports "0" as expected and "1" as found. Parent
    // keys are unique by now, so the first roster match is the only one.
    for (const auto& p : child_participants) {
        if (is_new(p)) continue;
        // Every preserved member is a parent member (checked above).
        const auto rank = *parent_rank(ranked_parent_roster, p.auth_key());
        if (rank != p.rank()) {
            return invalid("child_participants",
                           "preserved child rank does not match the pre-refresh parent roster rank "
                           "(rank substitution)",
                           hex_prefix(p.auth_key()), std::to_string(rank),
                           std::to_string(p.rank()));
        }
    }
    if (auto ok = validate_child_roster_has_signing_share(child_participants); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_preserved_recovery_key_continuity(recovery_key_fingerprints,
                                                             child_participants);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The wall check takes preserved as its picture of who stays, so it has to run after the
    // membership loop has filled the set.
    if (auto ok =
            validate_contributor_preservation_wall(ranked_parent_roster, threshold_contributors,
                                                   child_participants, preserved, substitution);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The local party may be the very slot that a substitution retires; then it can't be in the
    // preserved set, and the wall check above has already confirmed that this slot is a
    // contributor leaving the roster. In the other cases the local key must stay.
    const bool own_substituted = substitution && substitution->retired_auth_key() == own_auth_key;
    if (!preserved.contains(own_auth_key) && !own_substituted) {
        return invalid("child_participants",
                       "local parent identity must remain preserved in the child roster", own,
                       "own_auth_key preserved", "missing");
    }

    // Retired members are the parent keys that were not preserved. With parent keys A, B, C and
    // preserved A, B, the list holds the logical id derived from C; if all are preserved it is
    // empty.
    AuthorizationSetOutcome out;
    for (const auto& key : parent_keys) {
        if (!preserved.contains(key))
            out.retired_logical_ids.push_back(LogicalIdentityId::derive(key));
    }
    // The ids were added in auth-key order, which need not be the order of the derived ids, so the
    // list is sorted again before it is handed on.
    std::sort(out.retired_logical_ids.begin(), out.retired_logical_ids.end());
    // The parent's tombstones and the newly retired ids are joined into the child's list; if that
    // fails, no outcome is returned, not even the retired ids.
    auto tombstones = successor_tombstones(parent_tombstones, out.retired_logical_ids);
    if (!tombstones) return std::unexpected(std::move(tombstones.error()));
    out.successor_tombstones = std::move(*tombstones);
    return out;
}

// One rank-0 member is enough: ranks 0, 1, 1 pass and ranks 1, 1, 2 do not. An empty roster fails
// too, because any_of is false on an empty range.
Result<void> validate_child_roster_has_signing_share(
    std::span<const ChildParticipant> child_participants) {
    if (std::any_of(child_participants.begin(), child_participants.end(),
                    [](const ChildParticipant& p) { return p.rank() == 0; }))
        return {};
    return invalid("child_participants",
                   "reconfigured topology must retain at least one signing/admin share (rank 0); "
                   "an all-recovery-share roster is rank-deficient and could never sign",
                   std::nullopt, "at least one rank-0 signing/admin share", "zero rank-0 shares");
}

// Looks up each preserved member by logical identity in the fingerprints of the parent state and
// requires the same recovery key. A missing entry and a differing one are reported apart. New
// members are skipped, as the parent has nothing to compare them with.
Result<void> validate_preserved_recovery_key_continuity(
    const ParentRecoveryKeyFingerprintMap& recovery_key_fingerprints,
    std::span<const ChildParticipant> child_participants) {
    for (const auto& p : child_participants) {
        if (is_new(p)) continue;
        const auto it = recovery_key_fingerprints.find(p.logical_identity_id());
        if (it == recovery_key_fingerprints.end()) {
            return invalid("child_participants",
                           "preserved child identity is missing from parent recovery-key context",
                           hex_prefix(p.auth_key()), "parent recovery-key fingerprint", "missing");
        }
        if (it->second != p.recovery_key_fingerprint()) {
            return invalid("child_participants",
                           "preserved child recovery key does not match the certified parent state",
                           hex_prefix(p.auth_key()), hex_prefix(it->second),
                           hex_prefix(p.recovery_key_fingerprint()));
        }
    }
    return {};
}

// Without a substitution, the contributors must all stay in the child roster. With one, exactly
// the retired slot may leave and exactly one new member may take its place at the same rank. The
// preserved set must already have been checked against the parent roster by the caller.
Result<void> validate_contributor_preservation_wall(
    std::span<const RankedKey> ranked_parent_roster,
    std::span<const AuthKey> threshold_contributors,
    std::span<const ChildParticipant> child_participants, const std::set<AuthKey>& preserved,
    const std::optional<SubstitutionPairing>& substitution) {
    // Holds the contributors that would leave. Contributors A, B with preserved A, C give B alone,
    // which is refused without a substitution and accepted at this stage if the substitution
    // retires B.
    std::set<AuthKey> open;
    for (const auto& contributor : threshold_contributors)
        if (!preserved.contains(contributor)) open.insert(contributor);

    if (!substitution) {
        if (open.empty()) return {};
        // Built only for the error text, so that it can show the full contributor set beside the
        // preserved one.
        const std::set<AuthKey> contributors(threshold_contributors.begin(),
                                             threshold_contributors.end());
        return invalid("child_participants",
                       "every threshold contributor must remain preserved in the child roster",
                       std::nullopt, debug_key_set(contributors), debug_key_set(preserved));
    }

    const AuthKey& retired = substitution->retired_auth_key();
    const AuthKey& successor = substitution->new_auth_key();
    const std::string retired_text = hex_prefix(retired);
    const std::set<AuthKey> only_retired{retired};
    // Tested before the open set so that a retired key that never contributed gets this specific
    // message and not the general one about the wall.
    if (std::find(threshold_contributors.begin(), threshold_contributors.end(), retired) ==
        threshold_contributors.end()) {
        return invalid("substitution",
                       "the substituted slot must be a threshold contributor: its share is the "
                       "authorization",
                       retired_text, "retired slot among the contributors", "absent");
    }
    // Equality catches both directions. An empty open set means the retired slot is still listed
    // as preserved, and a larger one means another contributor is being dropped under cover of the
    // substitution.
    if (open != only_retired) {
        return invalid("child_participants",
                       "a substitution opens the contributor-preservation wall for exactly the "
                       "substituted slot",
                       retired_text, debug_key_set(only_retired), debug_key_set(open));
    }
    // The rank is kept for the last comparison, where the successor has to match it. Through the
    // authorization check the contributors are known parent members, so the absent case concerns
    // callers that come here directly.
    const auto substituted_rank = parent_rank(ranked_parent_roster, retired);
    if (!substituted_rank) {
        return invalid("substitution", "substituted identity is not a parent participant",
                       retired_text, "parent roster identity", "non-parent identity");
    }
    // The successor has to be a fresh identity; a current parent member can't take over a second
    // slot.
    if (parent_rank(ranked_parent_roster, successor)) {
        return invalid("substitution",
                       "substitution successor identity already exists in the parent roster",
                       hex_prefix(successor), "non-parent successor identity", "parent identity");
    }
    // The open set covers contributors only, so members who did not contribute need this wider
    // test. With parent A, B, C, contributors A, B and B retired, preserving only A passes the
    // open-set test but leaves B and C here, and the edge is refused.
    std::set<AuthKey> retired_keys;
    for (const auto& [key, rank] : ranked_parent_roster)
        if (!preserved.contains(key)) retired_keys.insert(key);
    if (retired_keys != only_retired) {
        return invalid("child_participants",
                       "a substitution edge retires exactly the substituted slot", retired_text,
                       debug_key_set(only_retired), debug_key_set(retired_keys));
    }
    // Both zero and two or more new members are refused. The exact count of one also guarantees
    // that the find_if below finds a participant, so its result can be dereferenced.
    const auto new_count =
        std::count_if(child_participants.begin(), child_participants.end(), is_new);
    if (new_count != 1) {
        return invalid("child_participants",
                       "a substitution edge admits exactly one new member: the successor",
                       std::nullopt, "1", std::to_string(new_count));
    }
    const auto& member =
        *std::find_if(child_participants.begin(), child_participants.end(), is_new);
    const std::string member_text = hex_prefix(member.auth_key());
    if (member.auth_key() != successor) {
        return invalid("child_participants",
                       "the substitution successor must be the pairing's new identity", member_text,
                       hex_prefix(successor), member_text);
    }
    // Together with the earlier tests this keeps the rank layout of the parent: the other members
    // hold their ranks and the successor takes over that of the retired slot, so a rank-1 slot
    // can't be replaced by a rank-0 one.
    if (member.rank() != *substituted_rank) {
        return invalid("child_participants",
                       "the substitution successor must re-occupy the substituted slot's rank",
                       member_text, ShareRank(*substituted_rank).debug_string(),
                       ShareRank(member.rank()).debug_string());
    }
    return {};
}

// Builds the would-be child state from the planned values and drops it again, so that the rules
// inside the create calls are applied before any package exists. Threshold, chain code and epoch
// are taken from the refreshed share, and only success or the error leaves this method.
Result<void> validate_preparation_child_state_shape(
    const StateId& parent_state_id, const KeyShare& refreshed_key_share,
    PackageConstructionId construction, std::span<const ChildParticipant> child_participants,
    std::span<const LogicalIdentityId> retired_logical_ids,
    std::span<const LogicalIdentityId> tombstoned_logical_ids, crypto::ByteView public_key_package,
    std::span<const AuthKey> threshold_contributors) {
    // One entry is made for each participant, new and preserved alike, and each entry commits the
    // full list of threshold contributors.
    std::vector<ChildSharePackageEntry> entries;
    entries.reserve(child_participants.size());
    for (const auto& p : child_participants) {
        // The package hashes are only known once the packages are built.
        auto entry = ChildSharePackageEntry::create(
            p.logical_identity_id(), p.recovery_key_fingerprint(),
            std::vector<AuthKey>(threshold_contributors.begin(), threshold_contributors.end()),
            crypto::ByteArray<32>{});
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
    auto state = ChildPublicState::create(
        parent_state_id, refreshed_key_share.threshold, refreshed_key_share.chain_code,
        refreshed_key_share.group_epoch, std::string(cs::wire_name(construction)),
        "reconfigure_roster_v1", {"reconfigure-group-prepare-flat-v1"},
        std::vector<ChildParticipant>(child_participants.begin(), child_participants.end()),
        std::vector<LogicalIdentityId>(retired_logical_ids.begin(), retired_logical_ids.end()),
        std::vector<LogicalIdentityId>(tombstoned_logical_ids.begin(),
                                       tombstoned_logical_ids.end()),
        crypto::Bytes(public_key_package.begin(), public_key_package.end()), std::move(entries));
    if (!state) return std::unexpected(std::move(state.error()));
    return {};
}

// Recomputes the enrollment binding of each new member from the parent state id and the member's
// public data, then compares it with the hash the participant carries. Preserved members are
// skipped. A roster without new members passes once the construction test is done.
Result<void> validate_preparation_enrollment_bindings(
    const StateId& parent_state_id, PackageConstructionId child_construction,
    std::span<const ChildParticipant> child_participants,
    const std::optional<SubstitutionPairing>& substitution) {
    // The two uses of the single new member exclude each other, so the pair is refused before any
    // hash is computed.
    if (child_construction == PackageConstructionId::SplitPartialSecp256k1V1 && substitution) {
        return invalid("substitution",
                       "a substitution ceremony cannot run under the split-partial construction: "
                       "both require the roster's single New member for different roles",
                       std::nullopt, "ve-capsule package construction",
                       std::string(cs::wire_name(child_construction)));
    }
    for (const auto& p : child_participants) {
        if (!is_new(p)) continue;
        const AuthKey& key = p.auth_key();
        crypto::ByteArray<32> expected{};
        // The successor of a substitution gets its own kind of binding, which also covers the
        // retired key; a binding made for retiring one slot therefore does not match when another
        // slot is retired. Any other new member takes the ordinary enrollment hash.
        if (substitution && key == substitution->new_auth_key()) {
            auto hash = reconfigure_group_substitution_binding_hash(
                parent_state_id, key, p.recovery_public_key(), p.rank(),
                substitution->retired_auth_key());
            if (!hash) return std::unexpected(std::move(hash.error()));
            expected = *hash;
        } else {
            if (auto ok = validate_reconfigure_group_auth_key("auth_key", key); !ok)
                return std::unexpected(std::move(ok.error()));
            // The construction is derived from the member's recovery data and not taken from
            // child_construction, which serves the opening test and the error texts. The
            // substitution branch reaches the same derivation inside its hash method, so both
            // paths vet the recovery key.
            auto construction =
                package_construction_for_recovery_public_data(key, p.recovery_public_key());
            if (!construction) return std::unexpected(std::move(construction.error()));
            expected = cs::certified_enrollment_binding_hash(parent_state_id, key, *construction,
                                                             p.recovery_public_key(), p.rank());
        }
        // The carried hash is looked at only after the expected one is known, so unusable recovery
        // data is reported ahead of a missing binding. An absent hash and a wrong one get
        // different errors.
        const auto& carried = p.enrollment_binding_hash();
        if (!carried) {
            return invalid("enrollment_binding_hash",
                           "new child identity is missing reviewed enrollment binding",
                           hex_prefix(key), "Some(hash)", "None");
        }
        if (*carried != expected) {
            return invalid("enrollment_binding_hash",
                           "new " + std::string(cs::wire_name(child_construction)) +
                               " child enrollment binding does not match parent/auth/recovery "
                               "public data",
                           hex_prefix(key), hex_prefix(expected), hex_prefix(*carried));
        }
    }
    return {};
}

// Producer and checker of a substitution binding must arrive at the same bytes, so both the inputs
// and their order in the list below are fixed.
Result<crypto::ByteArray<32>> reconfigure_group_substitution_binding_hash(
    const StateId& parent_state_id, const AuthKey& new_auth_key,
    crypto::ByteView recovery_public_key, std::uint8_t rank, const AuthKey& retired_auth_key) {
    // The pairing is created only to apply its rules to the two keys, and the object is then
    // discarded.
    if (auto pairing = SubstitutionPairing::create(retired_auth_key, new_auth_key); !pairing)
        return std::unexpected(std::move(pairing.error()));
    // The recovery key is fully checked here, so no hash is returned for data that fails the
    // enrollment rules.
    auto construction =
        package_construction_for_recovery_public_data(new_auth_key, recovery_public_key);
    if (!construction) return std::unexpected(std::move(construction.error()));
    const auto name = cs::wire_name(*construction);
    const auto type = cs::required_recovery_key_type(*construction);
    // Parent state, both identities, the recovery key and the rank are all bound, so a hash can't
    // be carried over to another parent or another rank. The rank goes in as a single byte, viewed
    // in place in the by-value parameter.
    return tagged_len_prefixed_hash(
        kSubstitutionBindingTag,
        {parent_state_id.bytes(), new_auth_key, crypto::view(name), crypto::view(type),
         recovery_public_key, crypto::ByteView(&rank, 1), retired_auth_key});
}

// Maps recovery data to a construction by trying to decode it, then checks the decoded bundle
// against the auth key. A decoding failure is replaced by one general error and the decoder's own
// reason is not passed on, whereas errors of the second step come through unchanged.
Result<PackageConstructionId> package_construction_for_recovery_public_data(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data) {
    auto bundle = VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(recovery_public_data);
    if (!bundle) {
        return std::unexpected(CryptoError::validation(
            "recovery_public_data",
            "recovery public data is not a supported ReconfigureGroup recovery key bundle",
            cs::hex_prefix(auth_key), "ve-capsule-secp256k1-v1 recovery public data",
            "unsupported recovery public data"));
    }
    if (auto ok = validate_ve_capsule_recovery_public_data_for_enrollment(
            auth_key, recovery_public_data, *bundle);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // No other construction is open to a new member's recovery key.
    return PackageConstructionId::VeCapsuleSecp256k1V1;
}

// The bundle must be the decoded form of the same recovery_public_data, because the raw bytes go
// through the participant check while the later steps look only at the bundle.
Result<void> validate_ve_capsule_recovery_public_data_for_enrollment(
    const AuthKey& auth_key, crypto::ByteView recovery_public_data,
    const VeCapsuleSecp256k1V1RecoveryPublicDataBundle& bundle) {
    // The data must be acceptable as a new member's recovery key; the
    // participant itself is not kept.
    auto participant = cs::ChildParticipant::create(
        auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
        crypto::Bytes(recovery_public_data.begin(), recovery_public_data.end()), 0,
        cs::MembershipKind::New, crypto::ByteArray<32>{});
    if (!participant) return std::unexpected(std::move(participant.error()));

    const std::string party = cs::hex_prefix(auth_key);
    const auto& capability = bundle.capability();
    // The pinned profile id is computed on the first call and reused afterwards; initialization of
    // a local static is thread-safe in C++.
    static const crypto::ByteArray<32> pinned = ve_capsule::params::kV1.id();
    if (capability.params_hash() != pinned) {
        return std::unexpected(CryptoError::validation(
            "params_hash",
            "ve-capsule recovery descriptor params_hash does not match the pinned v1 profile",
            party, cs::hex_prefix(pinned), cs::hex_prefix(capability.params_hash())));
    }
    const auto& key = capability.public_key_bytes();
    // A compressed point is one prefix byte plus a 32-byte x coordinate, 33 in total. An
    // uncompressed key of 65 bytes stops here with its length in the error, before the point
    // decoder runs.
    if (key.size() != 33) {
        return std::unexpected(CryptoError::validation(
            "recovery_capability.public_key_bytes",
            "ve-capsule recovery public key must be 33 bytes", party,
            "33-byte compressed SEC1 secp256k1 public key", std::to_string(key.size()) + " bytes"));
    }
    // The right length does not make a valid point, so the bytes are decoded as well. The decoded
    // key is used for nothing further, and only the failure text is kept.
    if (auto decoded = ve_capsule::capsule::PublicKey::from_canonical_bytes(key); !decoded) {
        return std::unexpected(CryptoError::validation(
            "recovery_capability.public_key_bytes",
            "ve-capsule recovery public key is invalid for the pinned profile: " +
                decoded.error().to_string(),
            party, "valid non-identity ve-capsule-secp256k1-v1 public key",
            "invalid ve-capsule recovery public key"));
    }
    // The signature is checked last, against the member's own auth key, so a capability signed
    // under another identity is not accepted for this one.
    return capability.verify_provenance_signature(auth_key);
}

// Ties a received package to the manifest entry the child state commits for it: contributors,
// edge, target identity, recovery key, content hash and helpers, in that order. The context string
// becomes the field name in the errors raised here, which lets callers tell their checks apart.
Result<void> validate_package_against_manifest_entry(const ForwardSharePackage& package,
                                                     const ChildSharePackageEntry& entry,
                                                     const ChildPublicState& child,
                                                     const StateId& child_state_id,
                                                     std::span<const AuthKey> attester_auth_keys,
                                                     std::string_view context) {
    // The entry itself is held against the attesters first, since the comparisons below treat it
    // as the reference for the package.
    if (auto ok = pelu_propagation::certified_edge::verify_contributor_set(
            entry, attester_auth_keys, context);
        !ok)
        return ok;
    const std::string party = entry.logical_identity_id().debug_string();
    auto mismatch = [&](std::string message, std::string expected, std::string got) {
        return invalid(std::string(context), std::move(message), party, std::move(expected),
                       std::move(got));
    };
    // The package hash leaves the state ids out, so the edge is compared here.
    if (package.from_state_id() != child.parent_state_id() ||
        package.to_state_id() != child_state_id) {
        return mismatch(
            "package endpoints do not match the child edge",
            child.parent_state_id().debug_string() + " -> " + child_state_id.debug_string(),
            package.from_state_id().debug_string() + " -> " + package.to_state_id().debug_string());
    }
    // Identity and recovery fingerprint are compared separately, ahead of the hash, so that a
    // package meant for another member or another key is named as such and not reported as a mere
    // hash mismatch.
    if (package.target_identity_id() != entry.logical_identity_id()) {
        return mismatch("package target identity does not match manifest entry",
                        entry.logical_identity_id().debug_string(),
                        package.target_identity_id().debug_string());
    }
    if (package.target_recovery_key_fingerprint() != entry.target_recovery_key_fingerprint()) {
        return mismatch("package recovery-key fingerprint does not match manifest entry",
                        hex_prefix(entry.target_recovery_key_fingerprint()),
                        hex_prefix(package.target_recovery_key_fingerprint()));
    }
    // Computing the hash can fail, and that error is returned as it is; only a hash that was
    // obtained and differs counts as a mismatch.
    auto hash = package.package_hash();
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (*hash != entry.package_hash()) {
        return mismatch("package hash does not match committed manifest hash",
                        hex_prefix(entry.package_hash()), hex_prefix(*hash));
    }
    // The helpers in the package must be those the entry commits to. As the entry was checked
    // against the attesters at the start, this links the package's helpers to the attesters as
    // well.
    const auto helpers = package.helper_auth_keys();
    if (helpers != entry.contributor_set()) {
        return mismatch("package helper set does not match committed contributor set",
                        debug_auth_keys(entry.contributor_set()), debug_auth_keys(helpers));
    }
    return {};
}

}  // namespace pelu_sessions::sessions::reconfigure_group
