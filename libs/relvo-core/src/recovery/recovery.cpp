/*
 * Makes a device's recovery key, publishes it as a descriptor, and later checks descriptors and
 * secrets against the device's auth key. RecoveryKey::create fills the fields, descriptor() copies
 * out the public ones, and public_data() encodes them with a provenance signature. inspect,
 * check_key and named_key take such bytes back, and each validates them again rather than relying
 * on an earlier call.
 */
#include "relvo_core/recovery/recovery.hpp"

#include <string_view>

#include <algorithm>

#include "crypto/sha256.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::recovery {

namespace {
// Part of the hashed bytes: under another label, inspect would refuse the descriptors made with
// this one.
constexpr std::string_view kPendingActivationLabel = "pelu.signer.ve-capsule.pending-activation.v1";
}  // namespace

// Hashes the label, a zero byte that marks where the label ends, and the auth key. Nothing random
// goes in, so inspect can recompute the digest from the auth key alone.
crypto::ByteArray<32> pending_activation(const member::KeyBytes& auth_key) {
    crypto::Sha256 h;
    h.update(kPendingActivationLabel).update_u8(0).update(auth_key);
    return h.finalize();
}

Result<RecoveryKey> RecoveryKey::create(const member::KeyBytes& auth_key,
                                        crypto::RandomSource& rng) {
    auto made = pelu_admission::recovery::generate_recovery_key(rng);
    if (!made) return fail(Error::pairing("a recovery descriptor is invalid"));
    RecoveryKey key;
    // descriptor() copies the fields set below but not this one.
    key.secret_ = std::move(made->secret);
    key.public_key_ = made->public_key_bytes;
    key.auth_key_ = auth_key;
    key.params_id_ = pelu_admission::recovery::pinned_params_id();
    key.activation_ = pending_activation(auth_key);
    return key;
}

pelu_admission::recovery::RecoveryDescriptor RecoveryKey::descriptor() const {
    pelu_admission::recovery::RecoveryDescriptor d;
    d.public_key_bytes.assign(public_key_.begin(), public_key_.end());
    d.provenance_key_id.assign(auth_key_.begin(), auth_key_.end());
    // A capability's epochs start at 1; a device's first key is its first.
    d.epoch = 1;
    d.params_hash = params_id_;
    d.activation_state_digest = activation_;
    d.auth_key = auth_key_;
    return d;
}

Result<crypto::Bytes> RecoveryKey::public_data(crypto::ByteView provenance_signature) const {
    auto data = descriptor().public_data(provenance_signature);
    // The finished bytes go through inspect, so a descriptor it would refuse is not handed out.
    if (!data || !inspect(auth_key_, *data))
        return fail(Error::pairing("a recovery descriptor is invalid"));
    return std::move(*data);
}

bool inspect(const member::KeyBytes& auth_key, crypto::ByteView descriptor) {
    // Tested before parsing: exactly kMaxDescriptorSize bytes pass, one more is refused.
    if (descriptor.size() > kMaxDescriptorSize) return false;
    auto capability = pelu_admission::recovery::validate_recovery_public_data(auth_key, descriptor);
    // A descriptor that validates still fails here if its activation digest isn't the one this
    // auth key gives.
    return capability && capability->activation_state_digest() == pending_activation(auth_key);
}

// A descriptor that doesn't validate and a secret that doesn't match give the same error.
Result<void> check_key(const member::KeyBytes& auth_key, crypto::ByteView descriptor,
                       crypto::ByteView secret) {
    auto capability = pelu_admission::recovery::validate_recovery_public_data(auth_key, descriptor);
    if (!capability) return fail(Error::state("the recovery key isn't this device's"));
    // The library wipes what it derives from the secret; only whether the
    // secret matches comes back.
    if (!pelu_admission::recovery::check_recovery_key(capability->params_hash(),
                                                      capability->public_key_bytes(), secret))
        return fail(Error::state("the recovery key isn't this device's"));
    return {};
}

Result<crypto::ByteArray<33>> named_key(const member::KeyBytes& auth_key,
                                        crypto::ByteView descriptor) {
    auto capability = pelu_admission::recovery::validate_recovery_public_data(auth_key, descriptor);
    // Validation checked the key: 33 bytes, a capsule public key.
    if (!capability || capability->public_key_bytes().size() != 33)
        return fail(Error::state("the recovery key isn't this device's"));
    crypto::ByteArray<33> key;
    // The copy has no bound of its own; the size test above keeps it inside the 33-byte array.
    std::ranges::copy(capability->public_key_bytes(), key.begin());
    return key;
}

Result<crypto::ByteArray<33>> public_key(crypto::ByteView secret) {
    // from_secret wipes its copies of the input, and the key its scalar.
    auto key = ve_capsule::capsule::PrivateKey::from_secret(secret);
    if (!key) return fail(Error::state("the recovery key isn't a key"));
    return key->public_key().to_canonical_bytes();
}

}  // namespace relvo_core::recovery
