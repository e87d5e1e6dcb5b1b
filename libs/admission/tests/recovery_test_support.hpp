// Members with real recovery keys: a P-256 auth key from a fixed seed, a
// capsule recovery key drawn from a deterministic source, and the recovery
// public data their descriptor gives once the auth key signed it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "admission_test_support.hpp"
#include "crypto/random.hpp"
#include "pelu_admission/recovery.hpp"

namespace pelu_admission::test {

inline crypto::ByteArray<32> digest_of(std::string_view s) {
    return crypto::sha256(s);
}

struct RecoveryMember {
    KeyPair auth;
    crypto::ByteArray<33> recovery_key{};

    explicit RecoveryMember(const std::string& seed) : auth(KeyPair::from_seed("auth " + seed)) {
        crypto::DeterministicRandom rng(crypto::view("recovery " + seed));
        auto material = recovery::generate_recovery_key(rng);
        EXPECT_TRUE(material);
        recovery_key = material->public_key_bytes;
    }

    const Key33& auth_key() const { return auth.public_key; }

    // The member's descriptor: its key under the pinned parameters,
    // vouched for by its own auth key.
    recovery::RecoveryDescriptor descriptor() const {
        recovery::RecoveryDescriptor d;
        d.public_key_bytes.assign(recovery_key.begin(), recovery_key.end());
        d.provenance_key_id.assign(auth_key().begin(), auth_key().end());
        d.epoch = 1;
        d.params_hash = recovery::pinned_params_id();
        d.activation_state_digest = digest_of("activation");
        d.auth_key = auth_key();
        return d;
    }

    // The descriptor's public data, signed by `signer` (the member itself
    // unless another key pair is given).
    static recovery::ReconfigureResult<crypto::Bytes> publish(const recovery::RecoveryDescriptor& d,
                                                              const KeyPair& signer) {
        auto message = d.provenance_signing_message();
        if (!message) return std::unexpected(message.error());
        return d.public_data(signer.sign(*message));
    }

    crypto::Bytes public_data() const {
        auto data = publish(descriptor(), auth);
        EXPECT_TRUE(data) << data.error().to_string();
        return data.value_or(crypto::Bytes{});
    }
};

template <class T>
std::string error_text(const recovery::ReconfigureResult<T>& r) {
    return r ? std::string("<success>") : r.error().to_string();
}

}  // namespace pelu_admission::test
