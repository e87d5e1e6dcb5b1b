// Recovery public data as a member publishes it: a real secp256k1 capsule
// key in a capability under the pinned capsule parameters, signed by the
// member's own P-256 auth key, wrapped in the ve-capsule bundle. Each field
// can be changed before signing, and the signer swapped, to build the data a
// careless or hostile member might send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "test_util.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_sessions::test {

namespace rc = pelu_types::recovery_capability;

struct RecoveryData {
    rc::ProvenanceInputs inputs;
    // Signs in place of the member when set.
    const crypto::p256::PrivateKey* signer = nullptr;

    // Member m's data for capsule key k·G.
    RecoveryData(const Member& m, std::uint64_t k) {
        inputs.participant_id =
            pelu_types::types::certified_state::LogicalIdentityId::derive(m.auth_key).bytes();
        inputs.epoch = 1;
        inputs.params_hash = ve_capsule::params::kV1.id();
        const auto point =
            *crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(k)).to_compressed();
        inputs.public_key_bytes.assign(point.begin(), point.end());
        inputs.provenance_key_id.assign(m.auth_key.begin(), m.auth_key.end());
        inputs.activation_state_digest.fill(0xA5);
        member = &m;
    }

    crypto::Bytes encode() const {
        const auto& key = signer != nullptr ? *signer : member->key;
        auto message = rc::recovery_capability_provenance_signing_message(inputs);
        EXPECT_TRUE(message);
        auto capability = rc::RecoveryCapability::create(
            inputs.participant_id, inputs.epoch, inputs.recovery_key_kind, inputs.params_hash,
            inputs.public_key_bytes, inputs.provenance_key_id,
            pelu_types::p256_ecdsa::sign_low_s_der(key, *message), inputs.activation_state_digest);
        EXPECT_TRUE(capability);
        auto bundle = pelu_types::types::certified_state::
            VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(std::move(*capability));
        EXPECT_TRUE(bundle);
        return bundle->encode().value();
    }

private:
    const Member* member;
};

}  // namespace pelu_sessions::test
