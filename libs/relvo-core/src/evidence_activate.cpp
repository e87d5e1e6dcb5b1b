/*
 * Turns a successor certificate, its group record and its forward share packages into the material
 * a device stores for a new head. One path starts from a share the caller already has and only
 * encodes. The other picks this device's package by identity, opens it with the recovery secret,
 * checks the share against child and parent, loads it back as a head, and then joins the first
 * path. Nothing is kept between calls, and a failed step returns an error instead of partial
 * material.
 */
#include "relvo_core/evidence_activate.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"
#include "pelu_sessions/sessions/reconfigure_group/ve_capsule_clean.hpp"
#include "relvo_core/group_record.hpp"
#include "relvo_core/head.hpp"
#include "relvo_core/head_record.hpp"
#include "relvo_core/history.hpp"

namespace relvo_core::activate {

namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;

namespace {

// The device's certified state at the child, recovered from its package
// and certified against the parent, in its stored form.
std::optional<crypto::SecretBytes> recover(const SuccessorCertificate& certificate,
                                           const CertifiedParentState& parent,
                                           const ForwardSharePackage& package,
                                           std::span<const ForwardSharePackage> packages,
                                           crypto::ByteView recovery_secret) {
    const ChildPublicState& child = certificate.child_public_state();
    // The package names its target by logical identity, so the child participant is looked up by
    // that and not by its auth key.
    const auto target = std::ranges::find(child.participants(), package.target_identity_id(),
                                          &cs::ChildParticipant::logical_identity_id);
    if (target == child.participants().end()) return std::nullopt;
    // The change's contributors are exactly its attesters: every package
    // entry commits them, and the certificate's attestations are theirs.
    std::vector<crypto::ByteArray<33>> contributors;
    for (const auto& a : certificate.attestations()) contributors.push_back(a.attester_id);
    // The ids go in ascending order, so the order of attestations in the certificate has no effect
    // on the recovery call.
    std::ranges::sort(contributors);

    auto pending = rg::ve_capsule_clean::recover_pending_child_key_share_from_ve_capsule_package(
        package, *target, child, contributors, recovery_secret);
    if (!pending) return std::nullopt;
    // From here each stage consumes the one before it, so the share has a single owner at a time
    // and a failed stage drops it.
    auto checked = rg::validate_local_child_share(std::move(*pending), child);
    if (!checked) return std::nullopt;
    // The output gets its own copy of the whole package set, not just this device's, so the
    // caller's span need not outlive the call.
    auto output = rg::ReconfigureGroupOutput::create(
        std::move(*checked), child, certificate,
        std::vector<ForwardSharePackage>(packages.begin(), packages.end()));
    if (!output) return std::nullopt;
    auto state = std::move(*output).into_pending_certified_state(parent);
    if (!state) return std::nullopt;
    return std::move(*state).into_storage_payload().into_local_storage_bytes();
}

}  // namespace

Result<CertifiedParentState> parent_of(const ChildPublicState& parent) {
    auto certified = CertifiedParentState::from_public_state(parent);
    if (!certified) return fail(Error::state("the new head's parent doesn't load"));
    return std::move(*certified);
}

// Encodes only: it does not compare the record, packages or share with the certificate.
// recovered_ready makes those checks before it calls here, and another caller has to bring inputs
// that already fit together.
Result<Material> certified(const SuccessorCertificate& certificate, crypto::ByteView record,
                           std::span<const ForwardSharePackage> packages,
                           crypto::SecretBytes share) {
    // The share is wiped by its own buffer on every path out of here.
    const saved::HeadRecord head_record(
        saved::CertifiedHead{certificate, crypto::Bytes(record.begin(), record.end())});
    auto head_bytes = head_record.to_bytes();
    if (!head_bytes) return fail(std::move(head_bytes.error()));
    std::vector<crypto::Bytes> encoded;
    encoded.reserve(packages.size());
    // Encoded packages keep the order of the span, and one that won't encode fails the whole call.
    for (const auto& package : packages) {
        auto bytes = history::write_cbor(package);
        if (!bytes) return fail(std::move(bytes.error()));
        encoded.push_back(std::move(*bytes));
    }
    return Material{std::move(share), std::move(*head_bytes), std::move(encoded)};
}

// The public inputs are checked first, so the recovery secret is not used until the record, the
// packages and the parent have been accepted.
Result<Material> recovered_ready(const SuccessorCertificate& certificate,
                                 const ChildPublicState& parent, crypto::ByteView record,
                                 std::span<const ForwardSharePackage> packages,
                                 crypto::ByteView recovery_secret,
                                 const member::KeyBytes& auth_key) {
    const ChildPublicState& child = certificate.child_public_state();
    // Parsing at the child also verifies the seal proof against that state. The parsed record is
    // then dropped, and the caller's original bytes are what gets stored.
    if (auto read = head::GroupRecord::from_bytes_at(record, child); !read)
        return fail(std::move(read.error()));
    if (auto fits = saved::check_packages(child, packages); !fits)
        return fail(std::move(fits.error()));

    const auto identity = cs::LogicalIdentityId::derive(auth_key);
    const auto package =
        std::ranges::find(packages, identity, &ForwardSharePackage::target_identity_id);
    if (package == packages.end()) return fail(Error::state("no package for this device"));
    auto certified_parent = parent_of(parent);
    if (!certified_parent) return fail(std::move(certified_parent.error()));

    auto share = recover(certificate, *certified_parent, *package, packages, recovery_secret);
    if (!share) return fail(Error::state("this device's package doesn't open"));
    // Loading the bytes that will be stored shows that they read back, and gives a head to compare
    // with the certificate and this device.
    auto head = head::Head::load(share->view());
    if (!head) return fail(std::move(head.error()));
    auto child_id = history::state_id(child);
    if (!child_id) return fail(std::move(child_id.error()));
    // Both halves matter: the state id ties the share to this child, and the member key ties it to
    // this device and not another member.
    if (head->public_().state_id() != *child_id || head->member_key() != auth_key)
        return fail(Error::state("the share isn't this device's at the head"));
    if (auto mine = head->check_recovery(recovery_secret); !mine)
        return fail(std::move(mine.error()));
    return certified(certificate, record, packages, std::move(*share));
}

}  // namespace relvo_core::activate
