// Checked values at the two ends of a reconfiguration's attestation:
//
// - PreparedReconfigureGroupArtifacts: what a finished preparation hands
//   over for the members to attest: the child state, its forward-share
//   packages, the attester set they commit and this device's pending share,
//   checked together. The members sign the statement of the certificate that
//   will carry their attestations (statement_hash, attestation_signing_message);
//   the ceremony's durability checkpoint is copied from here.
// - ReconfigureGroupOutput: the child state with the certificate that carries
//   the collected attestations, its packages and this device's pending share,
//   checked together, on its way to becoming the pending certified state.
//
// READ THIS BEFORE ADOPTING A STATE. ReconfigureGroupOutput::create checks
// that certificate, packages and share agree with each other and that every
// attestation is a valid signature of its attester over the statement, but
// it takes any valid P-256 key as an attester: it does not know the parent.
// assemble_pending_certified_state checks no certificate at all. A child state
// is adopted only through ReconfigureGroupOutput::into_pending_certified_state,
// whose edge-bundle check anchors the certificate and the packages in the
// trusted parent, or after the certificate has passed the successor-
// certificate verification against that parent.
//
// Also the checks the preparation, the recovery path and the founding share:
// the attester set, a package bundle against its child, the attestations of a
// certificate, this device's pending child share against its child state,
// and the child's tombstones.
//
// Every function is pure; arguments passed by value are consumed, and a
// pending share given is wiped on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_propagation::certified_edge::CertifiedParentState;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::certified_state::SuccessorCertificate;
using pelu_types::types::stored_certified_state::PendingCertifiedState;
using pelu_types::types::stored_keyshare::PendingKeyShare;

// The pending share read back from its stored bytes, checked with
// validate_key_share_matches_child_public_state and encoded afresh; the
// first error of the three steps is returned. The pending share given, the
// bytes read and the share are wiped on every path.
pelu_types::error::Result<PendingKeyShare> validate_local_child_share(
    PendingKeyShare pending, const ChildPublicState& child);

// The child's tombstones: the parent's, which must be pairwise different
// (context "parent_tombstoned_logical_ids", "parent tombstones must be
// unique", expected "unique parent tombstones", got "duplicate parent
// tombstone"), joined by the identities that leave (repeats merge), in
// ascending order.
pelu_types::error::Result<std::vector<LogicalIdentityId>> successor_tombstones(
    std::span<const LogicalIdentityId> parent_tombstones,
    std::span<const LogicalIdentityId> retired_logical_ids);

// The attester set of a certificate for a child of this threshold, sorted.
// In order (context "attester_auth_keys" unless said): a threshold below 2
// (context "threshold"), before the keys are looked at; an empty list; a key
// twice (got "duplicate or unsorted", whatever order the list came in); a key
// that is no P-256 point; fewer keys than the threshold.
pelu_types::error::Result<std::vector<AuthKey>> validate_attester_auth_keys(
    std::vector<AuthKey> attester_auth_keys, std::uint16_t threshold);

// The packages of the child with id `child_state_id`, in the order of its
// manifest (package entries). A split-partial child carries none. Otherwise:
// no two packages for one package key, exactly one package per entry (an
// extra package for an identity the manifest lacks is refused as the
// committed identity's missing package), each within its construction's
// ciphertext cap and matching its entry (validate_package_against_manifest_entry,
// context "forward_share_packages"), with the entry's contributors exactly
// `attester_auth_keys`.
pelu_types::error::Result<std::vector<ForwardSharePackage>> validate_package_bundle(
    const ChildPublicState& child, const StateId& child_state_id,
    std::span<const AuthKey> attester_auth_keys, std::vector<ForwardSharePackage> packages);

// The attesters of a certificate whose every attestation is a valid P-256
// signature of its attester over the certificate's statement (context
// "successor_certificate"). A reconfiguration certificate carries at least
// `threshold` attestations (more are accepted); the attesters come back in
// certificate order. A substitution certificate carries exactly threshold - 1,
// none from the substituted slot; the slot is added and the list sorted.
// Membership of the parent is NOT checked here.
pelu_types::error::Result<std::vector<AuthKey>> validate_certificate_attestations(
    const SuccessorCertificate& certificate, std::uint16_t threshold);

// The result of a preparation, checked as a whole.
class PreparedReconfigureGroupArtifacts {
public:
    // In order: the child validates; it carries at least one package entry;
    // every entry commits the first entry's contributor set, which is the
    // attester set (validate_attester_auth_keys with the child's threshold);
    // the packages form the child's bundle (validate_package_bundle); the
    // pending share, when given, belongs to the child
    // (validate_local_child_share). The pending share is wiped on failure.
    static pelu_types::error::Result<PreparedReconfigureGroupArtifacts> from_verified_parts(
        std::optional<PendingKeyShare> local_pending_share, ChildPublicState child,
        std::vector<ForwardSharePackage> packages);

    PreparedReconfigureGroupArtifacts(PreparedReconfigureGroupArtifacts&&) noexcept = default;
    PreparedReconfigureGroupArtifacts& operator=(PreparedReconfigureGroupArtifacts&&) noexcept =
        default;

    // Of the unattested reconfiguration certificate of the child: what the
    // attestation messages carry, and the bytes each attester signs.
    pelu_types::error::Result<crypto::ByteArray<32>> statement_hash() const;
    pelu_types::error::Result<crypto::Bytes> attestation_signing_message() const;

    const ChildPublicState& child_public_state() const noexcept { return child_public_state_; }
    // In the order of the child's package entries.
    const std::vector<ForwardSharePackage>& forward_share_packages() const noexcept {
        return forward_share_packages_;
    }
    // Ascending; the contributor set every package entry commits.
    const std::vector<AuthKey>& attester_auth_keys() const noexcept { return attester_auth_keys_; }
    // Present when this device holds a share of the child.
    const std::optional<PendingKeyShare>& local_pending_share() const noexcept {
        return local_pending_share_;
    }

private:
    PreparedReconfigureGroupArtifacts(ChildPublicState child,
                                      std::vector<ForwardSharePackage> packages,
                                      std::vector<AuthKey> attesters,
                                      std::optional<PendingKeyShare> pending)
        : child_public_state_(std::move(child)),
          forward_share_packages_(std::move(packages)),
          attester_auth_keys_(std::move(attesters)),
          local_pending_share_(std::move(pending)) {}

    ChildPublicState child_public_state_;
    std::vector<ForwardSharePackage> forward_share_packages_;
    std::vector<AuthKey> attester_auth_keys_;
    std::optional<PendingKeyShare> local_pending_share_;
};

// The attested result of a reconfiguration on this device. See the top of
// this file: it is not yet anchored in the parent.
class ReconfigureGroupOutput {
public:
    // In order: the certificate validates; its attestations
    // (validate_certificate_attestations with the child's threshold) give the
    // attesters; the certificate's child is `child` (context
    // "child_public_state", the two state ids' debug forms); the packages form
    // the child's bundle for those attesters; the pending share belongs to
    // the child. The pending share is wiped in every case; the output holds a
    // fresh encoding of it.
    //
    // More than threshold-many attestations pass the attestation check, but
    // every package entry commits the preparation's contributors, and the
    // bundle check requires them to be exactly the attesters: collect the
    // attestations from exactly the contributors, no more and no fewer.
    static pelu_types::error::Result<ReconfigureGroupOutput> create(
        PendingKeyShare pending, ChildPublicState child, SuccessorCertificate certificate,
        std::vector<ForwardSharePackage> packages);

    ReconfigureGroupOutput(ReconfigureGroupOutput&&) noexcept = default;
    ReconfigureGroupOutput& operator=(ReconfigureGroupOutput&&) noexcept = default;

    // The pending certified state this device stores before it switches to
    // the child: the certificate and packages must pass the edge-bundle check
    // against the trusted parent, then the active state is built (one
    // publication record per committed package, none stored durably yet, the
    // recovery-key reference as given; the device core passes none). The
    // output is consumed; its share is wiped whatever the outcome.
    pelu_types::error::Result<PendingCertifiedState> into_pending_certified_state(
        const CertifiedParentState& parent,
        std::optional<std::string> recovery_key_reference = std::nullopt) &&;

    const PendingKeyShare& pending_key_share() const noexcept { return pending_key_share_; }
    const ChildPublicState& child_public_state() const noexcept { return child_public_state_; }
    const SuccessorCertificate& certificate() const noexcept { return certificate_; }
    // In the order of the child's package entries.
    const std::vector<ForwardSharePackage>& forward_share_packages() const noexcept {
        return forward_share_packages_;
    }

private:
    ReconfigureGroupOutput(PendingKeyShare pending, ChildPublicState child,
                           SuccessorCertificate certificate,
                           std::vector<ForwardSharePackage> packages)
        : pending_key_share_(std::move(pending)),
          child_public_state_(std::move(child)),
          certificate_(std::move(certificate)),
          forward_share_packages_(std::move(packages)) {}

    PendingKeyShare pending_key_share_;
    ChildPublicState child_public_state_;
    SuccessorCertificate certificate_;
    std::vector<ForwardSharePackage> forward_share_packages_;
};

// The pending certified state of `child` (whose id the caller gives) under
// `certificate`, with this device's pending share: the share must belong to
// the child; one publication record per package entry with the committed
// hash. No certificate check: see the top of this file.
pelu_types::error::Result<PendingCertifiedState> assemble_pending_certified_state(
    const ChildPublicState& child, const StateId& child_state_id,
    const SuccessorCertificate& certificate, PendingKeyShare pending,
    std::optional<std::string> recovery_key_reference = std::nullopt);

}  // namespace pelu_sessions::sessions::reconfigure_group
