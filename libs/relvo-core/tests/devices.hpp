// Devices as they set themselves up: a member secret, a capsule recovery
// key, and the recovery descriptor the member key vouches for, carrying the
// device's pending-activation digest. Everything is drawn from a seed, so a
// device is the same in every run; the fixture generator makes its devices
// here too.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/recovery.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/recovery/recovery.hpp"

namespace relvo_core::test {

struct Device {
    member::MemberSecret member;
    crypto::SecretArray<32> recovery;
    // The recovery public data: what the group's states carry as the
    // device's recovery key.
    crypto::Bytes descriptor;
};

// The recovery public data of a capsule key for the member, signed by it for
// provenance; `activation` replaces the member's pending-activation digest.
inline crypto::Bytes descriptor_of(const member::MemberSecret& member,
                                   const crypto::ByteArray<33>& recovery_public_key,
                                   std::optional<crypto::ByteArray<32>> activation = std::nullopt) {
    pelu_admission::recovery::RecoveryDescriptor d;
    d.public_key_bytes.assign(recovery_public_key.begin(), recovery_public_key.end());
    d.auth_key = member.public_();
    d.provenance_key_id.assign(d.auth_key.begin(), d.auth_key.end());
    d.epoch = 1;
    d.params_hash = pelu_admission::recovery::pinned_params_id();
    d.activation_state_digest = activation.value_or(recovery::pending_activation(d.auth_key));
    auto message = d.provenance_signing_message();
    if (!message) throw std::runtime_error("provenance: " + message.error().to_string());
    auto signature = member.sign(*message);
    if (!signature) throw std::runtime_error("provenance: " + signature.error().debug_string());
    auto data = d.public_data(*signature);
    if (!data) throw std::runtime_error("descriptor: " + data.error().to_string());
    return std::move(*data);
}

inline pelu_admission::recovery::RecoveryKeyMaterial new_recovery_key(crypto::RandomSource& rng) {
    auto key = pelu_admission::recovery::generate_recovery_key(rng);
    if (!key) throw std::runtime_error("recovery key: " + key.error().to_string());
    return std::move(*key);
}

// `activation` replaces the device's pending-activation digest.
inline Device make_device(std::uint64_t seed,
                          std::optional<crypto::ByteArray<32>> activation = std::nullopt) {
    crypto::DeterministicRandom rng(seed);
    auto member = member::MemberSecret::random(rng);
    auto key = new_recovery_key(rng);
    auto descriptor = descriptor_of(member, key.public_key_bytes, activation);
    return Device{std::move(member), std::move(key.secret), std::move(descriptor)};
}

}  // namespace relvo_core::test
