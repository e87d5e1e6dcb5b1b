/*
 * Verifies a successor certificate for a caller that holds the parent's complete public state. The
 * state is first turned into a certified parent and the certificate goes through the general
 * verifier. The parent and child states are then compared on what a certified parent does not
 * carry: epoch, wallet commitments, tombstones and recovery keys. These four comparisons do not
 * depend on one another, so their order only decides which error is reported first.
 */
#include "pelu_propagation/certified_edge/public_parent.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "certified_edge/errors.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_propagation/certified_edge/successor_certificate.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using pelu_types::types::certified_state::MembershipKind;

namespace {

Result<void> verify_epoch(const ChildPublicState& parent, const ChildPublicState& child) {
    const std::uint32_t epoch = parent.group_epoch();
    // The highest epoch is refused before the addition below, which would wrap round to 0 and let
    // a child with epoch 0 pass as the next one.
    if (epoch == std::numeric_limits<std::uint32_t>::max()) {
        return invalid("group_epoch", "parent group epoch cannot advance", std::nullopt,
                       "parent epoch below u32::MAX", std::to_string(epoch));
    }
    // Neither a repeated nor a skipped epoch is accepted: after parent epoch 7 the child must have
    // 8, and both 7 and 9 fail.
    if (child.group_epoch() != epoch + 1) {
        return invalid("group_epoch", "successor group epoch must advance exactly once",
                       std::nullopt, std::to_string(epoch + 1),
                       std::to_string(child.group_epoch()));
    }
    return {};
}

// The seed commitment has to carry over by value. For the chain-code commitment a child may
// neither gain one that the parent lacked nor drop one that it had.
Result<void> verify_wallet_commitments(const ChildPublicState& parent,
                                       const ChildPublicState& child) {
    if (child.wallet_seed_commitment() != parent.wallet_seed_commitment()) {
        return invalid("wallet_seed_commitment",
                       "successor wallet-seed commitment differs from the parent", std::nullopt,
                       "the parent wallet-seed commitment", "different wallet-seed commitment");
    }
    // The chain-code commitment is bound to the epoch and the parent id, so
    // its bytes change on every edge; only whether the group has one carries
    // over.
    if (child.wallet_cc_commitment().has_value() != parent.wallet_cc_commitment().has_value()) {
        return invalid("wallet_cc_commitment",
                       "successor wallet-chain-code commitment presence differs from the parent",
                       std::nullopt, "the parent commitment presence",
                       "different commitment presence");
    }
    return {};
}

// Tombstones only ever grow along an edge, and by exactly the identities retired on it. With
// parent tombstones {A} and B retired, the child must list {A, B}; {B} forgets A, and {A, B, C}
// buries C without a retirement. Comparing sets makes the order of the lists irrelevant.
Result<void> verify_tombstones(const ChildPublicState& parent, const ChildPublicState& child) {
    std::set<LogicalIdentityId> expected(parent.tombstoned_logical_ids().begin(),
                                         parent.tombstoned_logical_ids().end());
    expected.insert(child.retired_logical_ids().begin(), child.retired_logical_ids().end());
    const std::set<LogicalIdentityId> actual(child.tombstoned_logical_ids().begin(),
                                             child.tombstoned_logical_ids().end());
    if (actual != expected) {
        return invalid("tombstoned_logical_ids",
                       "successor tombstones must equal the parent tombstones plus this edge's "
                       "retirements",
                       std::nullopt, debug_set(expected), debug_set(actual));
    }
    return {};
}

Result<void> verify_kept_recovery_keys(const ChildPublicState& parent,
                                       const ChildPublicState& child) {
    // The map holds pointers into the parent's participant list, so it must not outlive the parent
    // state.
    std::map<AuthKey, const ChildParticipant*> by_key;
    for (const auto& p : parent.participants()) by_key.emplace(p.auth_key(), &p);
    // New members are skipped because the parent has no earlier recovery key for them. Kept
    // members are matched by auth key here, whereas the roster partition matches them by logical
    // identity, so a miss is still handled as an error.
    for (const auto& p : child.participants()) {
        if (p.membership_kind() != MembershipKind::Preserved) continue;
        const auto found = by_key.find(p.auth_key());
        if (found == by_key.end()) {
            return invalid("participants",
                           "preserved successor participant is absent from the parent",
                           hex_prefix(p.auth_key()), "parent participant", "missing");
        }
        const ChildParticipant& before = *found->second;
        // Type, key and fingerprint are each compared, so a change in any one of them is refused
        // even if the other two still agree.
        if (p.recovery_key_type() != before.recovery_key_type() ||
            p.recovery_public_key() != before.recovery_public_key() ||
            p.recovery_key_fingerprint() != before.recovery_key_fingerprint()) {
            return invalid(
                "participants", "preserved successor participant changed its recovery key",
                hex_prefix(p.auth_key()), "the parent recovery key", "different recovery key");
        }
    }
    return {};
}

}  // namespace

// The returned value is the general verifier's result, unchanged; the comparisons made afterwards
// can refuse it but add nothing to it.
Result<VerifiedSuccessorCertificate> verify_successor_certificate_with_public_parent(
    const SuccessorCertificate& certificate, const ChildPublicState& parent_state) {
    // This route also attaches the parent's verifying shares, which is what allows substitution
    // certificates to be verified here as well as reconfigurations.
    auto parent = CertifiedParentState::from_public_state(parent_state);
    if (!parent) return std::unexpected(parent.error());
    auto verified = verify_successor_certificate(certificate, *parent);
    if (!verified) return std::unexpected(verified.error());

    const ChildPublicState& child = certificate.child_public_state();
    if (auto ok = verify_epoch(parent_state, child); !ok) return std::unexpected(ok.error());
    if (auto ok = verify_wallet_commitments(parent_state, child); !ok)
        return std::unexpected(ok.error());
    if (auto ok = verify_tombstones(parent_state, child); !ok) return std::unexpected(ok.error());
    if (auto ok = verify_kept_recovery_keys(parent_state, child); !ok)
        return std::unexpected(ok.error());
    return verified;
}

}  // namespace pelu_propagation::certified_edge
