// Recovery capabilities as members really publish them: the capsule key kind,
// pinned to the capsule library's parameter set, with the member's own
// provenance signature made in the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "edge_fixture.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_propagation::test {

namespace rc = pelu_types::recovery_capability;

// What a capability may be made with besides the member and its key.
struct CapabilityShape {
    crypto::ByteArray<32> params = ve_capsule::params::kV1.id();
    std::uint64_t epoch = 7;
    // The key bytes as published, in place of the compressed recovery point.
    std::optional<crypto::Bytes> key_bytes;
    // Whose P-256 key signs it: the holder's own by default.
    std::optional<std::uint32_t> signer;
};

// The capability of the holder of auth key `key` for the recovery key
// `recovery`·G, signed with the holder's auth key.
inline rc::RecoveryCapability signed_capability(std::uint32_t key, const Scalar& recovery,
                                                const CapabilityShape& shape = {}) {
    const auto point = *crypto::secp256k1::mul_base(recovery).to_compressed();
    rc::ProvenanceInputs in;
    in.participant_id = cs::LogicalIdentityId::derive(auth_key(key)).bytes();
    in.epoch = shape.epoch;
    in.recovery_key_kind = rc::RecoveryKeyKind::VeCapsuleSecp256k1V1;
    in.params_hash = shape.params;
    in.public_key_bytes = shape.key_bytes.value_or(crypto::Bytes(point.begin(), point.end()));
    const auto signer = auth_key(key);
    in.provenance_key_id = crypto::Bytes(signer.begin(), signer.end());
    crypto::ByteArray<32> activation{};
    activation.fill(0x5a);
    in.activation_state_digest = activation;
    const auto message = rc::recovery_capability_provenance_signing_message(in);
    if (!message) throw std::runtime_error("fixture failed: " + message.error().to_string());
    auto capability = rc::RecoveryCapability::create(
        in.participant_id, in.epoch, in.recovery_key_kind, in.params_hash, in.public_key_bytes,
        in.provenance_key_id,
        pelu_types::p256_ecdsa::sign_low_s_der(p256_key(shape.signer.value_or(key)), *message),
        in.activation_state_digest);
    if (!capability) throw std::runtime_error("fixture failed: " + capability.error().to_string());
    return std::move(*capability);
}

// The capability's recovery public data: the bytes a member's
// recovery_public_key holds.
inline crypto::Bytes recovery_data(const rc::RecoveryCapability& capability) {
    return must(
        must(cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(capability)).encode());
}

// A scalar no screen can tell from a random one (the capsule library refuses
// keys and commitments that are small multiples of G).
inline Scalar hashed_scalar(std::string_view label, std::uint32_t n) {
    return Scalar::reduce_be(crypto::sha256(std::string(label) + std::to_string(n)));
}

// The recovery scalar of member `key` in the tests: distinct for every member.
inline Scalar recovery_scalar(std::uint32_t key) {
    return hashed_scalar("recovery key of member ", key);
}

}  // namespace pelu_propagation::test
