#include "relvo_core/recovery/recovery.hpp"

#include <string_view>

#include "crypto/sha256.hpp"
#include "pelu_admission/recovery.hpp"

namespace relvo_core::recovery {

namespace {
constexpr std::string_view kPendingActivationLabel = "pelu.signer.ve-capsule.pending-activation.v1";
}  // namespace

crypto::ByteArray<32> pending_activation(const member::KeyBytes& auth_key) {
    crypto::Sha256 h;
    h.update(kPendingActivationLabel).update_u8(0).update(auth_key);
    return h.finalize();
}

bool inspect(const member::KeyBytes& auth_key, crypto::ByteView descriptor) {
    if (descriptor.size() > kMaxDescriptorSize) return false;
    auto capability = pelu_admission::recovery::validate_recovery_public_data(auth_key, descriptor);
    return capability && capability->activation_state_digest() == pending_activation(auth_key);
}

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

}  // namespace relvo_core::recovery
