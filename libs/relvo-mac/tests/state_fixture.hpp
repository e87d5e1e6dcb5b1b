// Member, pairing and joining files for the state file's tests, built from
// the core's test group: device 0 of head 0 holds a sealed copy.
#pragma once

#include <nlohmann/json.hpp>

#include "crypto/testing.hpp"
#include "delivery_fixture.hpp"
#include "relvo_core/recovery/recovery.hpp"
#include "relvo_core/saved/head_record.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"
#include "relvo_mac/state/state.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_mac::state::test {

namespace fixture = relvo_core::test::fixture;
using relvo_core::saved::SavedState;

struct ArmingKey {
    crypto::p256::PrivateKey secret = crypto::p256::PrivateKey::generate();
    armed::SealingKey key = armed::SealingKey::from_x963(secret.public_key().uncompressed()).value();
};

inline const ArmingKey& arming_a() {
    static const ArmingKey k;
    return k;
}

// Device 0's capsule secret, from the group's sealed copies.
inline crypto::SecretBytes capsule_secret() {
    const auto records = nlohmann::json::parse(crypto::testing::read_testdata("relvo-core/records.json"));
    for (const auto& r : records.at("recipients"))
        if (r.at("device").get<int>() == 0)
            return crypto::SecretBytes(crypto::testing::hex(r.at("capsule_secret").get<std::string>()));
    return {};
}

inline crypto::ByteArray<33> member_key() { return fixture::group().key(0); }

inline crypto::Bytes seal_to(const ArmingKey& arming, crypto::ByteView secret, envelope::Kind kind,
                             std::uint32_t generation) {
    return *envelope::seal(secret, envelope::Slot{generation, member_key(), kind}, arming.key);
}

// Device 0's keys, sealed to the arming key.
inline Keys keys_of(const ArmingKey& arming = arming_a()) {
    const auto& g = fixture::group();
    Keys keys;
    const auto capsule = capsule_secret();
    auto priv = ve_capsule::capsule::PrivateKey::from_secret(capsule.view()).value();
    keys.device_key = priv.public_key().to_canonical_bytes();
    keys.member_secret = g.secret(0).to_bytes();
    keys.recovery_key = relvo_core::recovery::public_key(g.devices[0].recovery.view()).value();
    crypto::ByteArray<32> relay{};
    relay.fill(0x42);
    keys.relay_secret = crypto::SecretArray<32>(relay);
    keys.sealed_to = arming.key.id();
    keys.sealed_device_secret = seal_to(arming, capsule.view(), envelope::Kind::Device, 0);
    keys.sealed_recovery_secret = seal_to(arming, g.devices[0].recovery.view(), envelope::Kind::Recovery, 0);
    return keys;
}

// Device 0's material at head 0 under a generation.
inline Material ready_material(std::uint32_t generation, const ArmingKey& arming = arming_a()) {
    const auto& g = fixture::group();
    Material m;
    m.sealed = seal_to(arming, g.stored(0, 0), envelope::Kind::Share, generation);
    m.record = relvo_core::saved::HeadRecord(
                   relvo_core::saved::CertifiedHead{g.heads[0].certificate, fixture::group_record(0)})
                   .to_bytes()
                   .value();
    m.packages = fixture::stored_packages(0);
    return m;
}

// A member that founded the group at head 0 with its material under
// generation 5.
inline Parts member_parts(const ArmingKey& arming = arming_a()) {
    const SavedState pairing{.lifecycle = relvo_core::saved::Pairing{.generation = 5}, .revision = 2};
    const auto founding = relvo_core::head::PublicHead::create(fixture::group().heads[0].certificate).value();
    Parts parts;
    parts.saved = pairing.founded(founding).value();
    parts.material.emplace(5, ready_material(5, arming));
    parts.keys = keys_of(arming);
    return parts;
}

// A member with a change to head 1 under way: its checkpoint of head 1
// under the next generation beside the ready material of 5. Once sealed
// (stage 2) the seal signature is out and head 1's group record is the
// barrier.
inline Parts member_with_change(std::uint8_t stage = relvo_core::saved::Commitment::kPrepared) {
    const auto& g = fixture::group();
    auto parts = member_parts();
    auto& m = std::get<relvo_core::saved::Member>(parts.saved->lifecycle).membership;
    relvo_core::saved::Commitment c;
    c.parent = g.heads[0].id;
    c.child = g.heads[1].id;
    c.change.fill(0xcc);
    c.stage = stage;
    c.seal_out = stage >= relvo_core::saved::Commitment::kSealed;
    c.prepared_at = 1000;
    const std::uint32_t generation = m.next_generation;
    c.generation = generation;
    m.next_generation += 1;
    m.commitment = c;
    // The change's contributors, ascending as an authorization set is.
    std::vector<relvo_core::member::KeyBytes> signers;
    for (auto d : g.heads[1].contributors) signers.push_back(g.key(d));
    std::ranges::sort(signers);
    Material staged;
    staged.sealed = seal_to(arming_a(), g.stored(1, 0), envelope::Kind::Checkpoint, generation);
    staged.record = relvo_core::saved::HeadRecord(relvo_core::saved::StagedHead{g.heads[1].state(), signers})
                        .to_bytes()
                        .value();
    staged.packages = fixture::stored_packages(1);
    if (stage >= relvo_core::saved::Commitment::kSealed) staged.barrier = fixture::group_record(1);
    parts.material.emplace(generation, std::move(staged));
    return parts;
}

// A member that knows heads 0 to 2 and is active at head 2, its ready
// material under generation 2 holding `certificate` with head 2's group
// record and packages.
inline Parts member_at_head_2(const pelu_types::types::certified_state::SuccessorCertificate& certificate) {
    const auto& g = fixture::group();
    Parts parts;
    parts.saved = SavedState{.lifecycle = relvo_core::saved::Member{fixture::member_at(3)}, .revision = 7};
    Material m;
    m.sealed = seal_to(arming_a(), g.stored(2, 0), envelope::Kind::Share, 2);
    m.record = relvo_core::saved::HeadRecord(relvo_core::saved::CertifiedHead{certificate, fixture::group_record(2)})
                   .to_bytes()
                   .value();
    m.packages = fixture::stored_packages(2);
    parts.material.emplace(2, std::move(m));
    parts.keys = keys_of();
    return parts;
}

inline Parts pairing_parts(bool with_keys) {
    Parts parts;
    parts.saved = SavedState{.lifecycle = relvo_core::saved::Pairing{.generation = 5}, .revision = 2};
    if (with_keys) parts.keys = keys_of();
    return parts;
}

}  // namespace relvo_mac::state::test
