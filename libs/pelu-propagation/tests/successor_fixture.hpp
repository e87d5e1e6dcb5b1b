// Edges of one test group: a parent state and a child state of the same
// secret, each with its key package dealt from a polynomial of its own (the
// same constant term), members with real capsule recovery keys, and
// certificates attested by real P-256 signatures over the statement and, for a
// substitution, a BIP-340 possession signature made with the slot's share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/secp256k1/schnorr.hpp"
#include "edge_fixture.hpp"
#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/substitution.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_propagation::test {

namespace ce = pelu_propagation::certified_edge;
namespace rc = pelu_types::recovery_capability;
using pelu_math::polynomial::Polynomial;

inline crypto::ByteArray<32> fill32(std::uint8_t v) {
    crypto::ByteArray<32> a{};
    a.fill(v);
    return a;
}

inline cs::LogicalIdentityId id_of(std::uint32_t key) {
    return cs::LogicalIdentityId::derive(auth_key(key));
}

// "{LogicalIdentityId(…), …}" of the members' identities, in identity order.
inline std::string id_set(const std::vector<std::uint32_t>& keys) {
    std::set<cs::LogicalIdentityId> ids;
    for (auto k : keys) ids.insert(id_of(k));
    return ce::debug_set(ids);
}

// The secret every state of the test group shares.
inline const Scalar kGroupSecret = Scalar::from_u64(0x5ec12e7);

// A polynomial with `t` coefficients whose constant term is `secret`; the
// others differ with `seed`.
inline Polynomial dealing(std::size_t t, std::uint64_t seed, const Scalar& secret = kGroupSecret) {
    std::vector<Scalar> c{secret};
    for (std::size_t i = 1; i < t; ++i) c.push_back(Scalar::from_u64(seed * 1000003 + 7 * i + 11));
    return Polynomial(c);
}

// The capsule recovery data of the holder of auth key `key`, its recovery key
// `recovery`·G.
inline crypto::Bytes capsule_recovery(std::uint32_t key, std::uint64_t recovery) {
    const auto point = *crypto::secp256k1::mul_base(Scalar::from_u64(recovery)).to_compressed();
    auto capability = rc::RecoveryCapability::create(
        id_of(key).bytes(), 1, rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, fill32(0x11),
        crypto::Bytes(point.begin(), point.end()), crypto::Bytes{1, 2, 3}, crypto::Bytes{4, 5, 6},
        fill32(0x22));
    if (!capability) throw std::runtime_error("fixture failed: " + capability.error().to_string());
    return must(
        must(cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(*capability)).encode());
}

inline std::uint64_t default_recovery(std::uint32_t key) {
    return 1000 + key;
}

inline cs::ChildParticipant capsule_member(std::uint32_t key, std::uint8_t rank,
                                           cs::MembershipKind kind, std::uint64_t recovery = 0) {
    std::optional<crypto::ByteArray<32>> binding;
    if (kind == cs::MembershipKind::New) binding = fill32(static_cast<std::uint8_t>(0x40 + key));
    return must(cs::ChildParticipant::create(
        auth_key(key), std::string(cs::kVeCapsuleRecoveryKeyType),
        capsule_recovery(key, recovery ? recovery : default_recovery(key)), rank, kind, binding));
}

inline std::vector<AuthKey> keys_of(const std::vector<std::uint32_t>& keys) {
    std::vector<AuthKey> out;
    for (auto k : keys) out.push_back(auth_key(k));
    return out;
}

inline pelu_types::wallet_chain_code::WalletCommitments wallet(std::uint8_t cc) {
    return must(pelu_types::wallet_chain_code::WalletCommitments::create(
        fill32(cc), *crypto::secp256k1::mul_base(Scalar::from_u64(4242)).to_compressed()));
}

// A "ve-capsule-secp256k1-v1" state: one package entry per member, each
// naming `contributors`.
inline cs::ChildPublicState capsule_state(
    const cs::StateId& parent_id, std::uint16_t threshold, std::uint32_t epoch,
    std::vector<cs::ChildParticipant> participants, const std::vector<std::uint32_t>& retired,
    const std::vector<std::uint32_t>& tombstones, crypto::Bytes package,
    const std::vector<std::uint32_t>& contributors,
    std::optional<pelu_types::wallet_chain_code::WalletCommitments> commitments) {
    std::vector<cs::ChildSharePackageEntry> entries;
    for (const auto& p : participants) {
        entries.push_back(must(cs::ChildSharePackageEntry::create(
            p.logical_identity_id(), p.recovery_key_fingerprint(), keys_of(contributors),
            fill32(p.auth_key()[1]))));
    }
    std::vector<cs::LogicalIdentityId> retired_ids, tombstone_ids;
    for (auto k : retired) retired_ids.push_back(id_of(k));
    for (auto k : tombstones) tombstone_ids.push_back(id_of(k));
    auto state = must(cs::ChildPublicState::create(
        parent_id, threshold, fill32(0xcc), epoch, "ve-capsule-secp256k1-v1", "frost-secp256k1-tr",
        {"recovery"}, std::move(participants), std::move(retired_ids), std::move(tombstone_ids),
        std::move(package), std::move(entries)));
    return std::move(state).with_wallet_commitments(commitments);
}

// ---- the parent ------------------------------------------------------------------

struct ParentShape {
    std::vector<Seat> seats{{1}, {2}, {3}};
    std::uint16_t threshold = 2;
    std::uint32_t epoch = 3;
    // Identities retired by earlier edges.
    std::vector<std::uint32_t> tombstones;
    bool wallet = false;

    ParentShape& at_epoch(std::uint32_t e) {
        epoch = e;
        return *this;
    }
    ParentShape& tombstoning(std::vector<std::uint32_t> keys) {
        tombstones = std::move(keys);
        return *this;
    }
    ParentShape& with_wallet(bool present = true) {
        wallet = present;
        return *this;
    }
};

// Members 1, 2, 3 at rank 0, threshold 2, epoch 3, by default.
inline ParentShape roster(std::vector<Seat> seats = {{1}, {2}, {3}}, std::uint16_t threshold = 2) {
    ParentShape shape;
    shape.seats = std::move(seats);
    shape.threshold = threshold;
    return shape;
}

struct Parent {
    ParentShape shape;
    Polynomial f;
    cs::ChildPublicState state;
    cs::StateId id;

    std::uint8_t rank_of(std::uint32_t key) const {
        for (const auto& s : shape.seats)
            if (s.key == key) return s.rank;
        throw std::runtime_error("fixture failed: not a parent member");
    }
    // The member's secret share: the rank-th derivative at its coordinate.
    Scalar share_of(std::uint32_t key) const {
        return f.evaluate_derivative(identifier_scalar(auth_key(key)), rank_of(key));
    }
    // The trusted parent as built from parts, without verifying shares.
    ce::CertifiedParentState trusted(std::optional<std::uint16_t> threshold = std::nullopt) const {
        std::vector<AuthKey> keys;
        std::vector<std::pair<AuthKey, std::uint8_t>> ranks;
        for (const auto& s : shape.seats) {
            keys.push_back(auth_key(s.key));
            ranks.emplace_back(auth_key(s.key), s.rank);
        }
        return must(ce::CertifiedParentState::create(
            id, threshold.value_or(shape.threshold), keys,
            crypto::secp256k1::mul_base(f.evaluate_derivative(Scalar::zero(), 0)).x_only(), ranks));
    }
    ce::CertifiedParentState certified() const {
        return must(ce::CertifiedParentState::from_public_state(state));
    }
};

inline Parent make_parent(ParentShape shape = roster()) {
    auto f = dealing(shape.threshold, 5);
    std::vector<cs::ChildParticipant> members;
    std::vector<std::uint32_t> contributors;
    for (const auto& s : shape.seats) {
        members.push_back(capsule_member(s.key, s.rank, cs::MembershipKind::Preserved));
        contributors.push_back(s.key);
    }
    contributors.resize(std::min<std::size_t>(contributors.size(), shape.threshold));
    auto state = capsule_state(
        cs::StateId(fill32(0xa5)), shape.threshold, shape.epoch, std::move(members), {},
        shape.tombstones, must(dealt_package(f, shape.seats, shape.threshold).serialize()),
        contributors, shape.wallet ? std::optional(wallet(0x31)) : std::nullopt);
    auto id = must(state.state_id());
    return Parent{std::move(shape), std::move(f), std::move(state), id};
}

// ---- the child -------------------------------------------------------------------

struct ChildShape {
    std::vector<Seat> kept;   // preserved members at these ranks
    std::vector<Seat> added;  // new members
    std::vector<std::uint32_t> retired;
    // The members every package entry names as contributors.
    std::vector<std::uint32_t> contributors;
    std::optional<std::uint16_t> threshold;  // the parent's by default
    std::optional<std::uint32_t> epoch;      // the parent's plus one by default
    // The parent's tombstones and this edge's retirements by default.
    std::optional<std::vector<std::uint32_t>> tombstones;
    // As the parent by default; the chain-code commitment is always new bytes.
    std::optional<bool> wallet;
    // Kept members holding another recovery key.
    std::vector<std::uint32_t> new_recovery;
    // The child's group secret, the parent's by default.
    Scalar secret = kGroupSecret;

    ChildShape& at_threshold(std::uint16_t t) {
        threshold = t;
        return *this;
    }
    ChildShape& at_epoch(std::uint32_t e) {
        epoch = e;
        return *this;
    }
    ChildShape& tombstoning(std::vector<std::uint32_t> keys) {
        tombstones = std::move(keys);
        return *this;
    }
    ChildShape& with_wallet(bool present) {
        wallet = present;
        return *this;
    }
    ChildShape& recovery_changed_for(std::vector<std::uint32_t> keys) {
        new_recovery = std::move(keys);
        return *this;
    }
    ChildShape& dealt_from(const Scalar& s) {
        secret = s;
        return *this;
    }
};

inline ChildShape edge(std::vector<Seat> kept, std::vector<Seat> added,
                       std::vector<std::uint32_t> retired,
                       std::vector<std::uint32_t> contributors) {
    ChildShape shape;
    shape.kept = std::move(kept);
    shape.added = std::move(added);
    shape.retired = std::move(retired);
    shape.contributors = std::move(contributors);
    return shape;
}

inline cs::ChildPublicState make_child(const Parent& parent, const ChildShape& shape) {
    const std::uint16_t t = shape.threshold.value_or(parent.shape.threshold);
    std::vector<cs::ChildParticipant> members;
    std::vector<Seat> seats;
    for (const auto& s : shape.kept) {
        const bool changed = std::find(shape.new_recovery.begin(), shape.new_recovery.end(),
                                       s.key) != shape.new_recovery.end();
        members.push_back(capsule_member(s.key, s.rank, cs::MembershipKind::Preserved,
                                         changed ? 5000 + s.key : 0));
        seats.push_back(s);
    }
    for (const auto& s : shape.added) {
        members.push_back(capsule_member(s.key, s.rank, cs::MembershipKind::New));
        seats.push_back(s);
    }
    auto tombstones = shape.tombstones.value_or(parent.shape.tombstones);
    if (!shape.tombstones)
        tombstones.insert(tombstones.end(), shape.retired.begin(), shape.retired.end());
    const bool has_wallet = shape.wallet.value_or(parent.shape.wallet);
    const auto g = dealing(t, 77, shape.secret);
    return capsule_state(parent.id, t, shape.epoch.value_or(parent.shape.epoch + 1),
                         std::move(members), shape.retired, tombstones,
                         must(dealt_package(g, seats, t).serialize()), shape.contributors,
                         has_wallet ? std::optional(wallet(0x32)) : std::nullopt);
}

// ---- certificates ----------------------------------------------------------------

inline std::vector<cs::ThresholdAttestation> attest(const crypto::Bytes& message,
                                                    const std::vector<std::uint32_t>& attesters) {
    std::vector<cs::ThresholdAttestation> out;
    for (auto k : attesters)
        out.push_back({auth_key(k), pelu_types::p256_ecdsa::sign_low_s_der(p256_key(k), message)});
    return out;
}

inline cs::SuccessorCertificate reconfigure_certificate(
    const cs::ChildPublicState& child, const std::vector<std::uint32_t>& attesters) {
    const auto message =
        must(must(cs::SuccessorCertificate::create(child, {})).attestation_signing_message());
    return must(cs::SuccessorCertificate::create(child, attest(message, attesters)));
}

inline const crypto::ByteArray<32> kCeremonyId = fill32(0xce);

// The possession signature over the edge from `parent` to the child with id
// `child_id`, made with `share` (the slot's own share by default).
inline crypto::ByteArray<64> possession_signature(const Parent& parent, const cs::StateId& child_id,
                                                  std::uint32_t retired, std::uint32_t successor,
                                                  std::optional<Scalar> share = std::nullopt) {
    const auto digest = pelu_types::substitution::substitution_edge_digest(
        parent.id.bytes(), kCeremonyId, child_id.bytes(), auth_key(retired), auth_key(successor));
    const auto key = (share ? *share : parent.share_of(retired)).to_bytes();
    return *crypto::secp256k1::bip340::sign(key, digest, fill32(0x01));
}

// A substitution certificate handing `retired`'s slot to `successor`. The
// possession signature is made over the edge to `signed_child_id` (the child's
// own id by default) with `share` (the slot's by default).
inline cs::SuccessorCertificate substitution_certificate(
    const Parent& parent, const cs::ChildPublicState& child, std::uint32_t retired,
    std::uint32_t successor, const std::vector<std::uint32_t>& attesters,
    std::optional<cs::StateId> signed_child_id = std::nullopt,
    std::optional<Scalar> share = std::nullopt) {
    const auto signature = possession_signature(
        parent, signed_child_id.value_or(must(child.state_id())), retired, successor, share);
    const auto artifact = must(pelu_types::substitution::SubstitutionArtifact::create(
        auth_key(retired), auth_key(successor), signature));
    const auto message =
        must(must(cs::SuccessorCertificate::create_substitution(child, kCeremonyId, artifact, {}))
                 .attestation_signing_message());
    return must(cs::SuccessorCertificate::create_substitution(child, kCeremonyId, artifact,
                                                              attest(message, attesters)));
}

// The start of a key's hex, as the errors name a party.
inline std::string hp(std::uint32_t key) {
    return ce::hex_prefix(auth_key(key));
}

// Members 1 and 2 stay, 3 retires and 4 joins; 1 and 2 contribute.
inline ChildShape retire_3_add_4() {
    return edge({{1}, {2}}, {{4}}, {3}, {1, 2});
}

}  // namespace pelu_propagation::test
