/*
 * Checks what a reconfiguration is given before any of it is used: auth keys, attestation
 * signatures, the parent state with its key share, and the wallet seeds. The parent check builds
 * on the fingerprint map, which ties each logical identity to the recovery key its member may
 * continue with. The wallet check decides from the parent's commitment and this share's rank
 * whether seeds must be present, and then proves them against the parent. The functions keep no
 * state, and they report a fault as an error value that names the field and, where there is one,
 * the party.
 */
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "crypto/declassify.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "reconfigure_group/errors.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

using internal::debug_key_set;
using internal::invalid;
namespace cs = pelu_types::types::certified_state;
using pelu_propagation::certified_edge::debug_bytes;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::types::keyshare::hex_prefix;

}  // namespace

// Decoding is the whole test and the decoded key is thrown away. A failure shows the key only as
// its hex prefix.
Result<void> validate_reconfigure_group_auth_key(std::string_view context,
                                                 const AuthKey& auth_key) {
    // A 33-byte SEC1 encoding can only be the compressed form, so decoding
    // checks the prefix and that x lies on the curve.
    if (crypto::p256::PublicKey::from_sec1(auth_key)) return {};
    return invalid(
        std::string(context), "auth_key is not a valid compressed SEC1 P-256 verifying key",
        hex_prefix(auth_key), "valid compressed SEC1 P-256 public key", "invalid auth key");
}

Result<crypto::p256::Signature> parse_canonical_attestation_signature(
    const AuthKey& attester_auth_key, crypto::ByteView signature, std::string_view context) {
    // Only the encoding is judged here; nothing is verified against a message. The attester's key
    // serves just to name the party in the error.
    if (auto parsed = pelu_types::p256_ecdsa::parse_canonical_p256_der(signature)) return *parsed;
    // One answer for every fault: a peer learns nothing from the refusal
    // about how its bytes were read.
    return invalid(std::string(context), "attestation signature is not canonical low-S DER",
                   hex_prefix(attester_auth_key),
                   "canonical low-S DER-encoded P-256 ECDSA signature",
                   "malformed, non-canonical, or high-S DER");
}

// Maps each parent member's logical identity to the recovery-key fingerprint that the child's
// preserved members are held to. The roster and the participants must name the same keys, once
// each, before anything is mapped.
Result<ParentRecoveryKeyFingerprintMap> parent_recovery_key_fingerprint_map(
    std::span<const AuthKey> parent_auth_keys,
    std::span<const ChildParticipant> parent_participants) {
    // A set drops repeats, so a shorter set betrays a duplicate: the keys A, B, B give two entries
    // against a span of three.
    const std::set<AuthKey> roster(parent_auth_keys.begin(), parent_auth_keys.end());
    if (roster.size() != parent_auth_keys.size()) {
        return invalid("parent_auth_keys", "parent auth-key continuity context must be unique",
                       std::nullopt, "unique parent auth keys", "duplicate parent auth key");
    }
    std::set<AuthKey> participant_keys;
    for (const auto& p : parent_participants) participant_keys.insert(p.auth_key());
    // The size test catches a participant listed twice, which the set comparison alone would miss:
    // A, A, B gives the same set as the roster A, B. The comparison then catches missing and extra
    // keys.
    if (participant_keys.size() != parent_participants.size() || participant_keys != roster) {
        return invalid("parent_participants",
                       "parent participant recovery-key context must cover the exact parent "
                       "auth-key roster",
                       std::nullopt, debug_key_set(roster), debug_key_set(participant_keys));
    }

    ParentRecoveryKeyFingerprintMap out;
    for (const auto& p : parent_participants) {
        crypto::ByteArray<32> fingerprint = p.recovery_key_fingerprint();
        // A self-held parent key has no counterpart of its own type after founding, so the
        // expected fingerprint is worked out by building the participant as its split-partial
        // successor, with the same auth key and rank.
        if (p.recovery_key_type() == cs::kSelfHeldRecoveryKeyType) {
            // A preserved member of a split-partial child carries its own auth
            // key as recovery key; that is what such a member continues into.
            auto as_split_partial = ChildParticipant::create(
                p.auth_key(), std::string(cs::kSplitPartialRecoveryKeyType),
                crypto::Bytes(p.auth_key().begin(), p.auth_key().end()), p.rank(),
                cs::MembershipKind::Preserved, std::nullopt);
            if (!as_split_partial) return std::unexpected(std::move(as_split_partial.error()));
            fingerprint = as_split_partial->recovery_key_fingerprint();
        }
        // emplace leaves the first entry in place and reports false on a repeated identity, so two
        // members can never silently share one expected fingerprint.
        if (!out.emplace(p.logical_identity_id(), fingerprint).second) {
            return invalid("parent_participants",
                           "parent participant recovery-key context contains duplicate logical "
                           "identities",
                           hex_prefix(p.auth_key()), "unique logical identities",
                           "duplicate logical identity");
        }
    }
    return out;
}

// Goes from the parent inward: the public state must certify, the key share must match it, and
// only then is the child roster compared with it. The later steps read tombstones and participants
// from a state that has already passed the first two.
Result<CompleteReconfigurationParent> validate_complete_reconfiguration_parent(
    const KeyShare& key_share, const ChildPublicState& parent,
    std::span<const ChildParticipant> child_participants) {
    auto certified =
        pelu_propagation::certified_edge::CertifiedParentState::from_public_state(parent);
    if (!certified) return std::unexpected(std::move(certified.error()));
    if (auto ok = validate_key_share_matches_child_public_state(key_share, parent); !ok)
        return std::unexpected(std::move(ok.error()));
    // A tombstone is compared by logical identity, not by auth key or position, and a single match
    // refuses the whole child roster.
    for (const auto& p : child_participants) {
        for (const auto& tombstone : parent.tombstoned_logical_ids()) {
            if (p.logical_identity_id() == tombstone) {
                return invalid(
                    "child_participants", "child roster reuses a tombstoned logical identity",
                    hex_prefix(p.auth_key()), "no tombstoned identity in the child roster",
                    "tombstoned identity present");
            }
        }
    }
    // The share's own auth-key list serves as the roster here, so the participants of the public
    // state must cover exactly the keys this share knows.
    auto fingerprints =
        parent_recovery_key_fingerprint_map(key_share.auth_keys, parent.participants());
    if (!fingerprints) return std::unexpected(std::move(fingerprints.error()));
    if (auto ok = validate_preserved_recovery_key_continuity(*fingerprints, child_participants);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return CompleteReconfigurationParent{certified->state_id(), std::move(*fingerprints)};
}

// Four cases: a non-wallet parent and a rank above zero both require the list to be absent, a
// rank-zero share of a wallet parent requires it, and only that last case goes on to the proof.
// The returned flag tells the session whether the transition is a wallet one, even on devices that
// hold no seeds.
Result<ReconfigurationWalletInput> validate_reconfiguration_wallet_input(
    const KeyShare& key_share, const ChildPublicState& parent,
    std::optional<WalletSeedList> wallet_seed_list) {
    // `wallet_seed_list` wipes its seeds when this function returns without
    // handing it back.
    const bool wallet_parent = parent.wallet_cc_commitment().has_value();
    const bool rank_zero = key_share.rank.value == 0;
    const std::string party = hex_prefix(key_share.own_auth_key);
    if (!wallet_parent) {
        if (wallet_seed_list) {
            return invalid("wallet_seed_list",
                           "a non-wallet parent must not supply wallet seed material", party,
                           "no wallet seed list", "wallet seed list present");
        }
        return ReconfigurationWalletInput{std::nullopt, false};
    }
    if (!rank_zero) {
        if (wallet_seed_list) {
            return invalid("wallet_seed_list",
                           "only a rank-zero participant may hold wallet seed material", party,
                           "no wallet seed list on rank one or higher", "wallet seed list present");
        }
        return ReconfigurationWalletInput{std::nullopt, true};
    }
    if (!wallet_seed_list) {
        return invalid("wallet_seed_list",
                       "rank-zero reconfiguration requires the current wallet seed list", party,
                       "verified wallet seed list", "missing");
    }

    // The walk over the parent alone: its newest seed must re-derive the
    // parent's two commitments, and with it the chain code this share holds.
    auto state_id = parent.state_id();
    if (!state_id) return std::unexpected(std::move(state_id.error()));
    // The parent counts as a wallet parent because of its chain-code commitment alone, so the seed
    // commitment has to be tested before it is dereferenced below.
    if (!parent.wallet_seed_commitment()) {
        return invalid("wallet_seed_commitment", "wallet parent is missing its seed commitment",
                       std::nullopt, "wallet seed commitment", "missing");
    }
    // One head describes the parent itself, so the walk is given a span of length one over this
    // local value.
    const WalletSeedList::Head head{state_id->bytes(), parent.parent_state_id().bytes(),
                                    *parent.wallet_cc_commitment(), parent.group_epoch(),
                                    *parent.wallet_seed_commitment()};
    if (auto ok = wallet_seed_list->verify_walk(std::span(&head, 1), false); !ok)
        return std::unexpected(std::move(ok.error()));
    // The walk ends with the newest seed, so the list is not empty here.
    const auto chain_code = pelu_types::wallet_chain_code::wallet_chain_code_v1(
        wallet_seed_list->seeds().back(), head.parent_state_id);
    // A share without a wallet chain code counts as not reproduced, just like one whose code
    // differs. The comparison runs in constant time, and only its yes-or-no result is declassified
    // for branching.
    const bool reproduced =
        key_share.wallet_chain_code && crypto::declassified(crypto::ct_equal(
                                           key_share.wallet_chain_code->view(), chain_code.view()));
    if (!reproduced) {
        // The error carries fingerprints, never the chain codes themselves, and the expected side
        // stays empty when the share holds no code.
        std::optional<std::string> expected;
        if (key_share.wallet_chain_code)
            expected = chain_code_fingerprint(key_share.wallet_chain_code->view());
        return invalid("wallet_seed_list",
                       "wallet seed list does not reproduce the loaded rank-zero chain code", party,
                       std::move(expected), chain_code_fingerprint(chain_code.view()));
    }
    return ReconfigurationWalletInput{std::move(wallet_seed_list), true};
}

// Raised by the session's constructor when this device is the child's rank-zero member of a wallet
// group but was handed no seeds.
CryptoError missing_wallet_seed_material_error() {
    return CryptoError::OperationFailed{pelu_types::error::Operation::ReconfigureGroup,
                                        "rank-zero participant is missing wallet seed material",
                                        std::nullopt, std::nullopt};
}

// Raised by the final assembly when a child member has no fragments left to build its package
// from.
CryptoError missing_final_package_fragments_error() {
    return CryptoError::OperationFailed{pelu_types::error::Operation::ReconfigureGroup,
                                        "missing final package fragments for child identity",
                                        std::nullopt, std::nullopt};
}

}  // namespace pelu_sessions::sessions::reconfigure_group
