// What the forward-share-package fuzzer checks, shared with the test that
// replays its corpus. A package arrives from a peer as CBOR (the founding
// journal, a compact recovery payload being built, a new device's delivery);
// whatever decodes is bound to one fixed capsule-construction edge (the
// library's test fixture, with sealed capsules) and its metadata checked, and
// a package that passes must hold every promise the checks make.
// Returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "package_fixture.hpp"
#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/cbor.hpp"

namespace brevant_fuzz {

inline const pelu_propagation::test::CapsuleEdge& package_edge() {
    using namespace pelu_propagation::test;
    static const CapsuleEdge edge = [] {
        EdgeShape shape;
        shape.make_fragment = sealed_fragment;
        return make_capsule_edge(shape);
    }();
    return edge;
}

inline std::optional<std::string> check_forward_share_package(const std::uint8_t* data,
                                                              std::size_t size) {
    namespace ce = pelu_propagation::certified_edge;
    namespace cs = pelu_types::types::certified_state;
    namespace vc = pelu_propagation::certified_edge::ve_capsule_clean;
    using pelu_propagation::test::keys_of;

    auto package = pelu_types::cbor::cbor_from_slice_with_max<cs::ForwardSharePackage>(
        crypto::ByteView(data, size), "a forward-share package", 1 << 20);
    if (!package) return std::nullopt;
    auto again = pelu_types::cbor::cbor_to_vec(*package);
    if (!again) return "a decoded package does not encode";
    auto reread = pelu_types::cbor::cbor_from_slice_with_max<cs::ForwardSharePackage>(
        *again, "a forward-share package", 1 << 20);
    if (!reread || !(*reread == *package)) return "a package does not survive its own encoding";

    const auto& edge = package_edge();
    const auto contributors = keys_of({1, 2});
    const bool bound =
        ce::verify_forward_share_package_binding(edge.child, edge.child_id, *package, contributors)
            .has_value();
    if (bound) {
        const auto& entries = edge.child.package_entries();
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.logical_identity_id() == package->target_identity_id();
        });
        if (entry == entries.end()) return "a package for no manifest entry was bound";
        auto hash = package->package_hash();
        if (!hash || *hash != entry->package_hash()) return "a package of another hash was bound";
        if (package->from_state_id() != edge.parent.id || package->to_state_id() != edge.child_id)
            return "a package of another edge was bound";
        auto helpers = package->helper_auth_keys();
        std::sort(helpers.begin(), helpers.end());
        auto expected = contributors;
        std::sort(expected.begin(), expected.end());
        if (helpers != expected) return "a package from other helpers was bound";
    }

    const bool metadata = ce::verify_forward_share_package_for_activation_metadata_only(
                              edge.child, *package, contributors)
                              .has_value();
    if (!metadata) return std::nullopt;
    if (!bound) return "the metadata check passed a package that is not bound to the edge";
    auto checked = vc::check_metadata(edge.child, *package);
    if (!checked) return "the metadata-only check and the metadata check disagree";
    // The context is made from the state and the target alone.
    std::uint32_t target = 0;
    for (std::uint32_t k : {1, 2, 4})
        if (pelu_propagation::test::id_of(k) == package->target_identity_id()) target = k;
    if (target == 0) return "a package for a non-member passed";
    const auto& capability_key =
        crypto::secp256k1::mul_base(pelu_propagation::test::recovery_scalar(target));
    if (!(checked->recovery_key.point() == capability_key))
        return "the recovery key is not the target's";
    const auto share = pelu_propagation::test::child_share_point(edge.dealing, target);
    if (!(checked->target_share_key.point() == *crypto::secp256k1::Point::from_sec1(share)))
        return "the target's share key is not its certified verifying share";
    return std::nullopt;
}

}  // namespace brevant_fuzz
