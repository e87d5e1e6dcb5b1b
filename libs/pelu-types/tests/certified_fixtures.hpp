// Members, recovery bundles and states for the tests of the certified-state
// records: real P-256 auth keys and real secp256k1 capsule keys, so that every
// constructor check runs as it does in the field.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common_test_util.hpp"
#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/testing.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_types::types::certified_state {

// Reaches into a state to build what create() would refuse: a state
// assembled by hand, as a buggy or hostile caller might.
struct ChildPublicStateTestAccess {
    static std::vector<ChildParticipant>& participants(ChildPublicState& s) {
        return s.participants_;
    }
    static std::vector<std::string>& required_capabilities(ChildPublicState& s) {
        return s.required_capabilities_;
    }
    static std::optional<crypto::ByteArray<32>>& wallet_cc_commitment(ChildPublicState& s) {
        return s.wallet_cc_commitment_;
    }
    static std::optional<crypto::ByteArray<33>>& wallet_seed_commitment(ChildPublicState& s) {
        return s.wallet_seed_commitment_;
    }
};

}  // namespace pelu_types::types::certified_state

namespace pelu_types::test {

namespace cs = pelu_types::types::certified_state;
namespace rc = pelu_types::recovery_capability;

inline crypto::ByteArray<32> fill32(std::uint8_t v) {
    return crypto::testing::filled<32>(v);
}

// The compressed P-256 public key of the scalar `i` (1, 2, ...).
inline crypto::ByteArray<33> auth_key(std::uint32_t i) {
    static std::map<std::uint32_t, crypto::ByteArray<33>> cache;
    if (auto it = cache.find(i); it != cache.end()) return it->second;
    crypto::ByteArray<32> scalar{};
    for (int b = 0; b < 4; ++b) scalar[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    auto key = crypto::p256::PrivateKey::from_bytes(scalar);
    if (!key) throw std::runtime_error("bad P-256 scalar");
    return cache[i] = key->public_key().compressed();
}
inline crypto::Bytes as_bytes(const crypto::ByteArray<33>& a) {
    return crypto::Bytes(a.begin(), a.end());
}

// i·G on secp256k1, compressed: a capsule recovery key.
inline crypto::Bytes capsule_key(std::uint64_t i) {
    auto p = crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(i)).to_compressed();
    if (!p) throw std::runtime_error("bad secp256k1 scalar");
    return crypto::Bytes(p->begin(), p->end());
}

// A capability issued to the holder of `auth`, its key `key_bytes`; `salt`
// changes the fields that are not the key.
inline rc::RecoveryCapability capability(
    const crypto::ByteArray<33>& auth, crypto::Bytes key_bytes,
    rc::RecoveryKeyKind kind = rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, std::uint8_t salt = 1) {
    return must(rc::RecoveryCapability::create(
        cs::LogicalIdentityId::derive(auth).bytes(), salt, kind, fill32(0x11), std::move(key_bytes),
        crypto::Bytes{1, 2, salt}, crypto::Bytes{4, 5, 6}, fill32(0x22)));
}

// The encoded recovery public data of member `i`, holding capsule key `key`.
inline crypto::Bytes capsule_bundle(std::uint32_t i, std::uint64_t key, std::uint8_t salt = 1) {
    auto bundle = must(cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(capability(
        auth_key(i), capsule_key(key), rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, salt)));
    return must(bundle.encode());
}

inline cs::ChildParticipant self_held_member(std::uint32_t i, std::uint8_t rank = 0) {
    return must(cs::ChildParticipant::create(auth_key(i), std::string(cs::kSelfHeldRecoveryKeyType),
                                             as_bytes(auth_key(i)), rank,
                                             cs::MembershipKind::Preserved, std::nullopt));
}

inline cs::ChildParticipant capsule_member(std::uint32_t i, std::uint8_t rank = 0) {
    return must(cs::ChildParticipant::create(
        auth_key(i), std::string(cs::kVeCapsuleRecoveryKeyType), capsule_bundle(i, 1000 + i), rank,
        cs::MembershipKind::New, fill32(static_cast<std::uint8_t>(0x40 + i))));
}

inline cs::ChildSharePackageEntry entry_for(const cs::ChildParticipant& p,
                                            std::vector<crypto::ByteArray<33>> contributors = {
                                                auth_key(1), auth_key(2)}) {
    return must(
        cs::ChildSharePackageEntry::create(p.logical_identity_id(), p.recovery_key_fingerprint(),
                                           std::move(contributors), fill32(p.auth_key()[1])));
}

// The arguments of ChildPublicState::create, so a test can change one of them.
struct StateArgs {
    cs::StateId parent_state_id{fill32(0xa5)};
    std::uint16_t threshold = 2;
    std::optional<crypto::ByteArray<32>> chain_code = fill32(0xcc);
    std::uint32_t group_epoch = 3;
    std::string package_construction_id = "ve-capsule-secp256k1-v1";
    std::string protocol_family = "frost-secp256k1-tr";
    std::vector<std::string> required_capabilities{"wallet", "recovery"};
    std::vector<cs::ChildParticipant> participants;
    std::vector<cs::LogicalIdentityId> retired_logical_ids;
    std::vector<cs::LogicalIdentityId> tombstoned_logical_ids;
    crypto::Bytes public_key_package{0x00, 0x17, 0x18, 0xff, 0x42};
    std::vector<cs::ChildSharePackageEntry> package_entries;

    error::Result<cs::ChildPublicState> build() const {
        return cs::ChildPublicState::create(
            parent_state_id, threshold, chain_code, group_epoch, package_construction_id,
            protocol_family, required_capabilities, participants, retired_logical_ids,
            tombstoned_logical_ids, public_key_package, package_entries);
    }
};

// A "ve-capsule-secp256k1-v1" state of members 1..n, each with its entry,
// one retired (and so tombstoned) identity and one more tombstone.
inline StateArgs capsule_state_args(std::uint32_t n = 3) {
    StateArgs a;
    for (std::uint32_t i = 1; i <= n; ++i) {
        a.participants.push_back(capsule_member(i, static_cast<std::uint8_t>(i - 1)));
        a.package_entries.push_back(entry_for(a.participants.back()));
    }
    a.retired_logical_ids = {cs::LogicalIdentityId::derive(auth_key(90))};
    a.tombstoned_logical_ids = {cs::LogicalIdentityId::derive(auth_key(91)),
                                cs::LogicalIdentityId::derive(auth_key(90))};
    return a;
}

inline StateArgs self_held_state_args(std::uint32_t n = 3) {
    StateArgs a;
    a.package_construction_id = "none-all-live-v1";
    for (std::uint32_t i = 1; i <= n; ++i) a.participants.push_back(self_held_member(i));
    return a;
}

}  // namespace pelu_types::test
