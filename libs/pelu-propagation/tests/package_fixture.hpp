// A capsule-construction edge with its forward-share packages. The parent is
// members 1, 2, 3 at threshold 2 (successor_fixture.hpp); the child keeps 1
// and 2, retires 3 and admits 4, and every member holds a signed capability
// for its own recovery key. Each member's package has one fragment per helper
// (1 and 2 by default): the helper's piece of the member's new share, the
// pieces adding up to its share. The manifest commits each package's hash,
// and the packages point at the child's id.
//
// A test may change what a package is made of before it is hashed (so the
// manifest agrees with it), and chooses how the fragments are made: sealed
// for real (slow), or without a capsule or hint for the checks that come
// before them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "capability_fixture.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"
#include "successor_fixture.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/recovery/hint.hpp"
#include "ve_capsule/recovery/provision.hpp"

namespace pelu_propagation::test {

// One helper's piece of one member's share, with everything its capsule and
// recovery hint are sealed to.
struct PieceToSeal {
    std::uint32_t helper;
    std::uint32_t target;
    // The helper's position among the helpers in key order.
    std::uint32_t index;
    Scalar piece;
    Point recovery_key;
    Point target_share;
    crypto::ByteArray<92> binding;
    std::uint32_t group_epoch;
};

using FragmentMaker = std::function<cs::ForwardShareFragment(const PieceToSeal&)>;

// A fragment without a capsule: bytes nobody but the capsule checks reads.
inline cs::ForwardShareFragment placeholder_fragment(const PieceToSeal& p) {
    return must(cs::ForwardShareFragment::new_with_recovery_hint(
        auth_key(p.helper), crypto::Bytes{0xca, 0xfe, static_cast<std::uint8_t>(p.index)}, {}, {}));
}

inline crypto::ByteArray<ve_capsule::hint::kHintSize> hint_for(const PieceToSeal& p,
                                                               crypto::RandomSource& rng) {
    crypto::Bytes epoch;
    crypto::append_u32_be(epoch, p.group_epoch);
    const ve_capsule::hint::HintTarget target{p.target_share, p.binding, epoch};
    return must(ve_capsule::provision::seal_recovery_hint(
        p.piece, ve_capsule::capsule::PublicKey(p.recovery_key), target, p.index, rng));
}

// The piece sealed as the reconfiguration seals it: a capsule to the target's
// recovery key with no access keys, under the reconfiguration's domain and
// the package's context bytes, and the recovery hint of the piece (its
// context the target's share, the context bytes and the epoch as 4 bytes).
inline cs::ForwardShareFragment sealed_fragment(const PieceToSeal& p) {
    using ve_capsule::capsule::CapsuleBuilder;
    using ve_capsule::capsule::ReconfigureShareContext;
    crypto::DeterministicRandom rng(1000 * p.target + p.helper);
    const ve_capsule::capsule::PublicKey recipient(p.recovery_key);
    const auto capsule = must(
        CapsuleBuilder<ReconfigureShareContext>(p.piece, recipient, {}, crypto::ByteView(p.binding))
            .seal(rng));
    const auto hint = hint_for(p, rng);
    return must(cs::ForwardShareFragment::new_with_recovery_hint(
        auth_key(p.helper), capsule.to_canonical_bytes(), {},
        crypto::Bytes(hint.begin(), hint.end())));
}

// A real recovery hint beside bytes that are no capsule: cheap, for the
// checks that look at the hints first.
inline cs::ForwardShareFragment hinted_fragment(const PieceToSeal& p) {
    crypto::DeterministicRandom rng(1000 * p.target + p.helper);
    const auto hint = hint_for(p, rng);
    return must(cs::ForwardShareFragment::new_with_recovery_hint(
        placeholder_fragment(p).helper_auth_key(), placeholder_fragment(p).ciphertext(), {},
        crypto::Bytes(hint.begin(), hint.end())));
}

// What one member's package is made of, before it is hashed.
struct PackageDraft {
    std::uint32_t target;
    // One fragment per helper, in this order; piece i goes to helpers[i].
    std::vector<std::uint32_t> helpers;
    std::vector<Scalar> pieces;
    // The auxiliary bundle's fields.
    crypto::Bytes verifying_share;
    std::optional<crypto::ByteArray<32>> chain_code;
    std::uint32_t group_epoch = 0;
    crypto::ByteArray<32> params = ve_capsule::params::kV1.id();
    // Raw auxiliary bytes in place of the bundle.
    std::optional<crypto::Bytes> auxiliary;
    // A proof bundle on helper i's fragment.
    std::map<std::size_t, crypto::Bytes> proof_bundles;
};

struct EdgeShape {
    std::vector<std::uint32_t> helpers{1, 2};
    // The members of the child that get a package (all of them by default).
    std::optional<std::vector<std::uint32_t>> targets;
    bool chain_code = true;
    std::map<std::uint32_t, CapabilityShape> capabilities;
    std::function<void(PackageDraft&)> change;
    FragmentMaker make_fragment = placeholder_fragment;
};

struct CapsuleEdge {
    Parent parent;
    Polynomial dealing;
    cs::ChildPublicState child;
    cs::StateId child_id;
    cs::SuccessorCertificate certificate;
    // Each member's package, by member.
    std::map<std::uint32_t, cs::ForwardSharePackage> packages;

    std::vector<cs::ForwardSharePackage> all_packages() const {
        std::vector<cs::ForwardSharePackage> out;
        for (const auto& [k, p] : packages) out.push_back(p);
        return out;
    }
    // The members in the state's order (by identity), as the manifest lists them.
    std::vector<std::uint32_t> entry_order() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : child.package_entries())
            for (const auto& [k, p] : packages)
                if (id_of(k) == e.logical_identity_id()) out.push_back(k);
        return out;
    }
};

inline constexpr std::uint16_t kEdgeThreshold = 2;
inline constexpr std::uint32_t kChildEpoch = 4;

inline std::vector<Seat> child_seats() {
    return {{1}, {2}, {4}};
}

// The member's verifying share in the child's key package, compressed.
inline crypto::ByteArray<33> child_share_point(const Polynomial& g, std::uint32_t key) {
    return *crypto::secp256k1::mul_base(g.evaluate_derivative(identifier_scalar(auth_key(key)), 0))
                .to_compressed();
}

inline cs::ForwardSharePackage package_from(const PackageDraft& d, const cs::StateId& from,
                                            const cs::StateId& to, const FragmentMaker& make,
                                            const crypto::ByteArray<32>& fingerprint,
                                            const Point& recovery_key,
                                            const crypto::ByteArray<92>& binding) {
    std::vector<std::uint32_t> order = d.helpers;
    std::sort(order.begin(), order.end(), [](auto a, auto b) { return auth_key(a) < auth_key(b); });
    std::vector<cs::ForwardShareFragment> fragments;
    for (std::size_t i = 0; i < d.helpers.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(
            std::find(order.begin(), order.end(), d.helpers[i]) - order.begin());
        PieceToSeal piece{d.helpers[i], d.target,     index,
                          d.pieces[i],  recovery_key, *Point::from_sec1(d.verifying_share),
                          binding,      d.group_epoch};
        auto fragment = make(piece);
        const auto proof = d.proof_bundles.find(i);
        if (proof != d.proof_bundles.end()) {
            fragment = must(cs::ForwardShareFragment::new_with_recovery_hint(
                fragment.helper_auth_key(), fragment.ciphertext(), proof->second,
                fragment.recovery_hint()));
        }
        fragments.push_back(std::move(fragment));
    }
    const auto auxiliary = d.auxiliary.value_or(
        must(must(cs::VeCapsuleSecp256k1V1AuxiliaryProofBundle::create(
                      d.verifying_share, d.chain_code, d.group_epoch, d.params))
                 .encode()));
    return must(cs::ForwardSharePackage::create(id_of(d.target), fingerprint, from, to,
                                                std::move(fragments), auxiliary));
}

inline CapsuleEdge make_capsule_edge(const EdgeShape& shape = {}) {
    auto parent = make_parent();
    auto g = dealing(kEdgeThreshold, 77);
    const auto package_bytes = must(dealt_package(g, child_seats(), kEdgeThreshold).serialize());
    const std::optional<crypto::ByteArray<32>> chain_code =
        shape.chain_code ? std::optional(fill32(0xcc)) : std::nullopt;

    std::vector<cs::ChildParticipant> members;
    std::map<std::uint32_t, rc::RecoveryCapability> capabilities;
    for (const auto& s : child_seats()) {
        const auto found = shape.capabilities.find(s.key);
        capabilities.emplace(
            s.key, signed_capability(
                       s.key, recovery_scalar(s.key),
                       found != shape.capabilities.end() ? found->second : CapabilityShape{}));
        const bool is_new = s.key == 4;
        members.push_back(must(cs::ChildParticipant::create(
            auth_key(s.key), std::string(cs::kVeCapsuleRecoveryKeyType),
            recovery_data(capabilities.at(s.key)), s.rank,
            is_new ? cs::MembershipKind::New : cs::MembershipKind::Preserved,
            is_new ? std::optional(fill32(0x44)) : std::nullopt)));
    }

    // The drafts, and the packages hashed with a stand-in child id: the hash
    // leaves the state ids out.
    std::vector<std::uint32_t> targets;
    for (const auto& s : child_seats()) targets.push_back(s.key);
    if (shape.targets) targets = *shape.targets;
    std::map<std::uint32_t, PackageDraft> drafts;
    std::map<std::uint32_t, crypto::ByteArray<92>> bindings;
    for (auto t : targets) {
        PackageDraft d;
        d.target = t;
        d.helpers = shape.helpers;
        const Scalar share = g.evaluate_derivative(identifier_scalar(auth_key(t)), 0);
        Scalar rest = share;
        for (std::size_t i = 0; i + 1 < shape.helpers.size(); ++i) {
            d.pieces.push_back(hashed_scalar("piece " + std::to_string(i) + " for member ", t));
            rest = rest - d.pieces.back();
        }
        d.pieces.push_back(rest);
        const auto vs = child_share_point(g, t);
        d.verifying_share = crypto::Bytes(vs.begin(), vs.end());
        d.chain_code = chain_code;
        d.group_epoch = kChildEpoch;
        if (shape.change) shape.change(d);

        const auto& capability = capabilities.at(t);
        crypto::ByteArray<33> key{};
        std::copy_n(capability.public_key_bytes().begin(), 33, key.begin());
        namespace tr = pelu_types::ve_capsule_transcript;
        bindings[t] = tr::ve_capsule_context_binding_bytes(tr::ve_capsule_consensus_digest(
            package_bytes, capability.epoch(), kChildEpoch, id_of(t).bytes(),
            ve_capsule::params::kV1.id(), parent.id.bytes(), chain_code, key,
            static_cast<std::uint8_t>(shape.helpers.size())));
        drafts.emplace(t, std::move(d));
    }
    auto fingerprint_of = [&](std::uint32_t t) {
        for (const auto& m : members)
            if (m.logical_identity_id() == id_of(t)) return m.recovery_key_fingerprint();
        return fill32(0);
    };
    auto recovery_point = [&](std::uint32_t t) {
        return crypto::secp256k1::mul_base(recovery_scalar(t));
    };

    const cs::StateId placeholder(fill32(0x99));
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& s : child_seats()) {
        crypto::ByteArray<32> hash = fill32(0xee);
        if (drafts.contains(s.key)) {
            hash =
                must(package_from(drafts.at(s.key), parent.id, placeholder, shape.make_fragment,
                                  fingerprint_of(s.key), recovery_point(s.key), bindings.at(s.key))
                         .package_hash());
        }
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            id_of(s.key), fingerprint_of(s.key), keys_of(shape.helpers), hash)));
    }
    auto child = must(cs::ChildPublicState::create(
        parent.id, kEdgeThreshold, chain_code, kChildEpoch, "ve-capsule-secp256k1-v1",
        "frost-secp256k1-tr", {"recovery"}, members, {id_of(3)}, {id_of(3)}, package_bytes,
        std::move(entries)));
    const auto child_id = must(child.state_id());

    std::map<std::uint32_t, cs::ForwardSharePackage> packages;
    for (const auto& [t, d] : drafts) {
        packages.emplace(t, package_from(d, parent.id, child_id, shape.make_fragment,
                                         fingerprint_of(t), recovery_point(t), bindings.at(t)));
    }
    auto certificate = reconfigure_certificate(child, shape.helpers);
    return CapsuleEdge{std::move(parent), std::move(g),           std::move(child),
                       child_id,          std::move(certificate), std::move(packages)};
}

}  // namespace pelu_propagation::test
