/*
 * Builds the material a device keeps for a new head out of the certificate, the group record, the
 * share packages and its own share. recovered_ready serves a device that gets its share from a
 * package: it checks the public inputs against the child state, opens the package through recover,
 * and confirms that the result is this device's share at that head. Both it and contributor_ready,
 * which takes the share from a checkpoint, use parent_of for the parent and end in certified,
 * which encodes the parts.
 */
#include "relvo_core/activate/evidence.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_recovery.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::activate {

namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;
namespace ce = pelu_propagation::certified_edge;

namespace {

// The device's certified state at the child, recovered from its package,
// in its stored form. The reconfiguration library verifies the certificate
// against the parent and this device's package against the child before it
// opens the share; every other package is checked against the certified
// edge too, in full, since this device keeps them and hands them on.
std::optional<crypto::SecretBytes> recover(const SuccessorCertificate& certificate,
                                           const CertifiedParentState& parent,
                                           const ForwardSharePackage& package,
                                           std::span<const ForwardSharePackage> packages,
                                           crypto::ByteView recovery_secret) {
    // The bundle gets its own copy of the packages. It is verified before the recovery secret is
    // used, so one bad package stops recovery even when this device's own package is good.
    auto edge = ce::CertifiedEdgeBundle::create(
        certificate, std::vector<ForwardSharePackage>(packages.begin(), packages.end()));
    if (!edge || !ce::verify_edge_bundle(*edge, parent)) return std::nullopt;
    auto state =
        rg::recover_reconfigure_group_child_state(certificate, package, parent, recovery_secret);
    if (!state) return std::nullopt;
    return std::move(*state).into_storage_payload().into_local_storage_bytes();
}

}  // namespace

// Puts the parent's public state into the certified form that the library calls take. The
// library's own reason for a failure is replaced by one state error.
Result<CertifiedParentState> parent_of(const ChildPublicState& parent) {
    auto certified = CertifiedParentState::from_public_state(parent);
    if (!certified) return fail(Error::state("the new head's parent doesn't load"));
    return std::move(*certified);
}

// Only encodes and assembles. The caller must already have matched the share, the record and the
// packages to the certificate's child, since nothing here compares them.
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
    // The encoded packages keep their given order. One that can't be encoded fails the whole call,
    // so no partial list gets out.
    for (const auto& package : packages) {
        auto bytes = history::write_cbor(package);
        if (!bytes) return fail(std::move(bytes.error()));
        encoded.push_back(std::move(*bytes));
    }
    return Material{std::move(share), std::move(*head_bytes), std::move(encoded)};
}

Result<Material> recovered_ready(const SuccessorCertificate& certificate,
                                 const ChildPublicState& parent, crypto::ByteView record,
                                 std::span<const ForwardSharePackage> packages,
                                 crypto::ByteView recovery_secret,
                                 const member::KeyBytes& auth_key) {
    const ChildPublicState& child = certificate.child_public_state();
    // The record and the packages are checked first because that needs no secret.
    if (auto read = head::GroupRecord::from_bytes_at(record, child); !read)
        return fail(std::move(read.error()));
    if (auto fits = saved::check_packages(child, packages); !fits)
        return fail(std::move(fits.error()));

    // Packages are addressed by an identity derived from the authentication key, so the key itself
    // isn't what is searched for. The first match is used.
    const auto identity = cs::LogicalIdentityId::derive(auth_key);
    const auto package =
        std::ranges::find(packages, identity, &ForwardSharePackage::target_identity_id);
    if (package == packages.end()) return fail(Error::state("no package for this device"));
    auto certified_parent = parent_of(parent);
    if (!certified_parent) return fail(std::move(certified_parent.error()));

    auto share = recover(certificate, *certified_parent, *package, packages, recovery_secret);
    if (!share) return fail(Error::state("this device's package doesn't open"));
    // Loads the very bytes that will be stored, so the checks below speak for what ends up on disk
    // and not for an object held beside it.
    auto head = head::Head::load(share->view());
    if (!head) return fail(std::move(head.error()));
    auto child_id = history::state_id(child);
    if (!child_id) return fail(std::move(child_id.error()));
    // Two separate ties: the state id binds the share to the certified child, and the member key
    // binds it to this device. A share that meets only one of them is refused.
    if (head->public_().state_id() != *child_id || head->member_key() != auth_key)
        return fail(Error::state("the share isn't this device's at the head"));
    // The loaded head must also accept the recovery secret, even though that secret has just
    // opened the package.
    if (auto mine = head->check_recovery(recovery_secret); !mine)
        return fail(std::move(mine.error()));
    return certified(certificate, record, packages, std::move(*share));
}

}  // namespace relvo_core::activate
